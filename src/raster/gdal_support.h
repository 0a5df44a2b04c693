// The small layer between gridtool and GDAL's C API: starting and stopping
// GDAL, wording its errors, closing datasets, choosing an output driver and
// lending an in-memory buffer to GDAL as a dataset.
#pragma once

#include <gdal.h>

#include <memory>
#include <string>
#include <vector>

// The no-data value GIS software has long used for missing cells.
inline constexpr float CONVENTIONAL_NODATA = -9999.0f;

// Registers every driver and routes GDAL's messages: warnings are shown on
// standard error as they come; errors are kept for gdal_error_text, so that
// the subcommand can say what it was doing when one happened.
void gdal_start();

// Releases the drivers again, so that leak checkers see a clean exit. Does
// nothing when GDAL was never started, so main can call it after every
// subcommand, whether or not that one needed GDAL.
void gdal_stop();

// The short name of the GDAL driver that recognises the file at `path` as a
// raster ("GTiff", "AAIGrid", ...); empty when none does or there is no such
// file or directory. Starts GDAL first when nothing has registered its
// drivers yet, so subcommands that rarely need it do not pay for it up front.
std::string raster_driver_of(const std::string& path);

// GDAL's last error message, or a general phrase when it gave none.
std::string gdal_error_text();

// From now on GDAL's messages (its warnings as shown, and gdal_error_text)
// say `shown` wherever they would say `hidden`: the name an output is
// written under until it is complete is no business of the user's.
void gdal_show_name_as(const std::string& hidden, const std::string& shown);

struct gdal_closer {
  void operator()(void* ds) const { GDALClose(static_cast<GDALDatasetH>(ds)); }
};
using dataset_ptr = std::unique_ptr<void, gdal_closer>;

// Opens a raster for reading; empty when GDAL cannot.
dataset_ptr open_raster(const char* path);

// Opens a raster for reading and finds its band `band` (from 1). Empty,
// with `why` saying so, when the raster cannot be read or has no such band.
dataset_ptr open_band(const std::string& path, int band, GDALRasterBandH& found, std::string& why);

// Closes a dataset that was written. Drivers write some files only here, so
// returns false when GDAL reported a failure while closing.
bool close_written(dataset_ptr& ds);

// The driver for an output file: the named one when `format` is not empty,
// else the first raster driver that writes files with the path's extension.
// Null when there is none; `why` then says so.
GDALDriverH output_driver(const std::string& path, const std::string& format, std::string& why);

// The first raster driver that writes files with the path's extension, or
// null when the path has none or no driver claims it.
GDALDriverH driver_for_extension(const std::string& path);

// True when the driver lists the path's extension among its own.
bool driver_lists_extension(GDALDriverH driver, const std::string& path);

// The value of a creation option NAME=VALUE (any case), empty when not given.
std::string option_value(const std::vector<std::string>& options, const char* name);

// True when the option is given as true (YES, ON, TRUE, 1); CPLTestBool
// alone would take one not given, an empty value, for true.
bool option_is_true(const std::vector<std::string>& options, const char* name);

// True when the driver can store bands of this data type.
bool driver_stores(GDALDriverH driver, GDALDataType type);

// True when the driver writes rasters at all (by Create or CreateCopy), and
// when it can create one to be written piece by piece (Create).
bool driver_writes(GDALDriverH driver);
bool driver_creates(GDALDriverH driver);

// A MEM dataset of `columns` x `rows` whose bands are the given buffers,
// band-sequential and not copied: they must outlive the dataset.
dataset_ptr borrow_as_dataset(int columns, int rows, GDALDataType type, const std::vector<void*>& bands);

// Creates a raster of `bands` bands of `type` to be written piece by piece.
// Returns null with the reason in `why`.
dataset_ptr create_raster(GDALDriverH driver, const std::string& path, int columns, int rows, int bands,
                          GDALDataType type, const std::vector<std::string>& options, std::string& why);

// Copies `source` into a new file through `driver` (CreateCopy, which every
// writing driver supports, directly or through Create). `options` are
// NAME=VALUE creation options. Returns false with the reason in `why`.
bool write_copy(GDALDriverH driver, const std::string& path, GDALDatasetH source,
                const std::vector<std::string>& options, GDALProgressFunc progress, void* progress_arg,
                std::string& why);

// The same, leaving the copy open (for more to be set on it) instead of
// closing it; null with the reason in `why`.
dataset_ptr copy_raster(GDALDriverH driver, const std::string& path, GDALDatasetH source,
                        const std::vector<std::string>& options, GDALProgressFunc progress,
                        void* progress_arg, std::string& why);
