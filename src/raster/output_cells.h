// How a filtered raster marks its missing cells, so that GDAL reads back as
// missing exactly the cells that were missing in the source (and only
// those), whatever the output format and type.
//
// - A source whose cells are masked by a per-dataset mask (an internal mask
//   or an alpha band) gives the output the same kind of mask where the
//   format holds one: an alpha band (0 missing, the type's largest value
//   valid) when the output type is Byte or UInt16, as GDAL reads alpha;
//   else a per-dataset mask band. The alpha band itself is never filtered.
//   One band's mask marks all its missing cells (NaN too); a mask shared by
//   several bands is used only where none of them can be missing beyond it.
// - Otherwise each band declares a no-data value and its missing cells hold
//   it: --dst-nodata when given; else --nodata, else the source band's own,
//   when the type holds it; else NaN in a float type; else -9999, or the
//   type's largest value where -9999 does not fit. A band in which no cell
//   can be missing (an integer band GDAL calls all valid) declares none.
//   The choice rests on what the source declares, never on its cells, so
//   the tiles of one mosaic get the same.
// - A format with one no-data value for all bands (GeoTIFF) whose bands
//   would want different ones gets NaN for all in a float type; an integer
//   type needs --dst-nodata. A format with no no-data value at all (XYZ)
//   takes --dst-nodata only as the value written, and a run that finds a
//   missing cell without it is refused.
#pragma once

#include <gdal.h>

#include <optional>
#include <string>
#include <vector>

#include "raster/output_format.h"

// What the source declares about one band that is filtered.
struct source_band_facts {
  GDALDataType type = GDT_Unknown;
  std::optional<double> nodata;  // its no-data value
  int mask_flags = 0;            // GDALGetMaskFlags
};

struct output_nodata {
  bool set = false;  // declared as the band's no-data value
  double value = 0;  // what missing cells hold: the declared value, else NaN (float) or 0
  std::string why;   // for the user: where the value came from
};

enum class missing_marker {
  nodata,        // each band's no-data value
  dataset_mask,  // a per-dataset mask band
  alpha_band,    // an alpha band after the filtered bands
};

struct marking_request {
  std::vector<source_band_facts> bands;  // the filtered bands
  GDALDataType type = GDT_Float32;       // of the output
  std::optional<double> source_nodata;   // --nodata: marks the source's missing cells
  std::optional<double> dst_nodata;      // --dst-nodata: the output's
  nodata_support support;                // of the output's format
  bool holds_masks = false;              // the format keeps a per-dataset mask of its own
  std::string format;                    // the driver's name, for messages
};

struct output_marking {
  missing_marker marker = missing_marker::nodata;
  std::vector<output_nodata> nodata;  // one per filtered band
  // A format without no-data values: the run fails if it finds a missing
  // cell, unless --dst-nodata gave the value to write.
  bool refuse_missing = false;
};

// Decides how the output marks missing cells. Returns false with `why` when
// the output cannot mark them (bands that want different no-data values in
// an integer format with one for all, a --dst-nodata the type cannot hold).
bool plan_output_marking(const marking_request& r, output_marking& out, std::string& why);

// True when a band with these mask flags is masked by a per-dataset mask
// or alpha band (not by a no-data value, not all valid).
bool masked_by_dataset(int mask_flags);

// A no-data value as the messages write it: every digit, or "nan".
std::string nodata_text(double v);

// The value an alpha band holds for a valid cell in `type`.
double alpha_opaque(GDALDataType type);
