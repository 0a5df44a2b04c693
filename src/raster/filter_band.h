// One band of a raster streamed through wavgrid's kernel into a band of the
// output: rows are read (missing cells as NaN, raster_cells.h), filtered on
// all cores, converted to the output type and written, in bands of rows,
// while the statistics of the stored values are gathered beside.
//
// A part of the raster may be filtered alone: the rows and columns within
// the window's reach around it are read and enter the means, so that the
// part holds what the same cells hold in the whole raster filtered, and
// only the part is written.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <functional>
#include <string>

#include "compute/band_stream.h"
#include "compute/kernel_environment.h"
#include "raster/band_statistics.h"
#include "raster/output_cells.h"
#include "raster/raster_cells.h"

// A rectangle of cells of the source.
struct cell_window {
  int64_t column = 0;
  int64_t row = 0;
  int64_t columns = 0;
  int64_t rows = 0;
};

struct band_job {
  band_source source;
  GDALRasterBandH output = nullptr;
  cell_window part;   // of the source, written to the output from (0, 0)
  cell_window reach;  // of the source, read: the part and the cells its windows reach
  int64_t half_width = 1;
  GDALDataType type = GDT_Float32;  // of the output
  output_nodata nodata;
  // The statistics leave out what the output's mask or alpha band hides,
  // not only the cells that hold the no-data value or NaN.
  bool masked = false;
  kernel_config kernel;
  // Where the output's missing cells are marked by a mask or an alpha band
  // of their own: that band, written from this band's missing cells (0
  // there, `opaque` elsewhere). Null: none, or another band writes it.
  GDALRasterBandH marker = nullptr;
  double opaque = 255;
};

struct band_result {
  stream_status status = stream_status::ok;
  std::string gdal_error;  // GDAL's word on a failed read or write
  read_counts counts;
  int64_t read_as_missing = 0;   // valid cells whose stored mean equals the declared no-data value
  int64_t missing = 0;           // cells of the part that are missing
  band_statistics stats;         // of the stored values, as GDAL will read them
  band_statistics marker_stats;  // of the marker band's values, when there is one
  int64_t band_rows = 0;         // rows per band of the stream
};

// Filters the band; `progress` is told the share of the part's rows done.
band_result filter_band(const band_job& job, const std::function<void(double)>& progress);

// The part with the rows and columns around it that its windows reach,
// within the raster of `columns` x `rows`.
cell_window window_reach(const cell_window& part, int64_t half_width, int64_t columns, int64_t rows);
