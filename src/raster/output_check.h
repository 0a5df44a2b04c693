// Making sure an output holds the cells that were computed. A few drivers
// and creation options are known to store every cell exactly as given:
// those are written directly. Anything else (another driver, an option
// outside the list: NBITS, DISCARD_LSB, a tile format, a compression with
// loss) is written, read back and compared cell by cell with the cells it
// was made from before the run may say it succeeded.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster/gdal_support.h"

// True when `driver` with these creation options (NAME=VALUE, as given and
// as gridtool adds them) is known to store every cell of every type bit for
// bit, with its no-data value. False for anything not known to: the output
// is then checked with compare_cells.
bool exact_by_design(GDALDriverH driver, const std::vector<std::string>& options);

// Every driver of that list with no options, and with each option it lists
// (each value it names, else a sample), with what the option needs beside
// it: so that a test can write through each and check what it stores.
struct exact_choice {
  std::string driver;
  std::vector<std::string> options;
};
std::vector<exact_choice> exact_choices();

// The first creation option of `options` outside the list exact_by_design
// knows for `driver` ("NBITS=16"), or, when the driver itself is outside it,
// its name ("GPKG"): what a message blames for changed cells.
std::string unlisted_choice(GDALDriverH driver, const std::vector<std::string>& options);

// What compare_cells found.
struct cell_comparison {
  bool read_failed = false;  // a raster could not be read: `error` says why
  std::string error;
  int64_t differing = 0;  // cells whose value or missing state differs
  // The first of them.
  int band = 0;
  int64_t row = 0, column = 0;
  double computed = 0, stored = 0;
  bool computed_missing = false, stored_missing = false;
};

// Compares `stored` with `computed` band by band, a few rows at a time (in
// bounded memory), as `type`: values bit for bit (NaN equal to NaN) and
// the cells that are missing (GDAL's masks, or NaN). A copy written north-up from rows
// that ran south to north is compared row for mirrored row. Rasters of
// another size or band count differ in every cell.
cell_comparison compare_cells(GDALDatasetH computed, GDALDatasetH stored, GDALDataType type);

// The names of the subdatasets GDAL lists for the file at `path` (none when
// it opens as a raster of its own or not at all).
std::vector<std::string> subdataset_names(const std::string& path);

// Opens, read-only, the raster just written to `path`: the subdataset that
// is not among `before` (subdataset_names of the file before the write) when
// the file lists subdatasets, else the file itself. `before` may name the
// file as `before_path`; that part of its names is read as `path`. Null,
// with `why`, when GDAL cannot open it.
dataset_ptr open_written(const std::string& path, const std::vector<std::string>& before,
                         const std::string& before_path, std::string& why);

// True when the creation options ask to add the raster to the file that is
// already there (APPEND_SUBDATASET=YES) rather than to replace it.
bool appends_to_existing(const std::vector<std::string>& options);
