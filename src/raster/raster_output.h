// Writing a raster so that it only ever appears complete: it is made under a
// hidden name beside its final one and moved there, with every file of the
// dataset, once it is whole; a failed run removes it. And the statistics a
// grid file carries, stored where GDAL keeps a band's statistics.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid_file.h"

// A hidden name beside `path` for a raster still being written: its
// directory, a leading dot, `path`'s base name (cut short to fit the file
// system) and `tag`, and the extension
// `extension` (without the dot; empty: `path`'s own). Unique to this process.
// The name is registered for removal if the run is stopped by a signal
// (signal_cleanup.h) until it is moved into place or removed below.
std::string partial_name(const std::string& path, const char* tag, const std::string& extension = "");

// A hidden folder beside `path` (its directory, a leading dot, `path`'s base
// name, cut short where the whole would be too long a name for the file
// system, ".partial-" and the process id), made and registered for removal as
// partial_name's names are. An output written inside it under `path`'s own
// file name carries no temporary name inside it (a GeoPackage's table, a
// netCDF's history) and moves out with its side files by renaming. Empty,
// with the system's reason in `why`, when it cannot be made.
std::string partial_folder(const std::string& path, std::string& why);

// A name inside `folder` for a file written on the way to `path` (tagged
// `tag`, with the extension `extension`): never `path`'s own file name, and
// short enough for the file system whatever `path`'s length.
std::string partial_member(const std::string& folder, const std::string& path, const char* tag,
                           const char* extension);

// Copies the existing raster or vector dataset at `existing`, every file of
// it beside it, into `folder` under the same names, so that an output that
// adds to it (APPEND_SUBDATASET) is written into the copy and replaces the
// original in one step once whole. False with the reason in `why`.
bool copy_into_folder(const std::string& existing, const std::string& folder, std::string& why);

// Copies one file's bytes and permissions to the new file `to`. False with
// the system's reason in `why`; nothing is left at `to` then.
bool copy_file(const std::string& from, const std::string& to, std::string& why);

// Removes the folder and whatever is still in it.
void remove_partial_folder(const std::string& folder);

// Removes every file of the raster at `path` written by `driver`, or the
// file alone when GDAL no longer knows it; quiet, for cleaning up.
void remove_raster(GDALDriverH driver, const std::string& path);

// Moves the complete raster at `from` (written by `driver`) to `to`, with its
// side files, replacing whatever raster was at `to`. Returns false with the
// reason in `why`; `from` is then still there.
bool move_raster(GDALDriverH driver, const std::string& from, const std::string& to, std::string& why);

// The same for a single file with no side files (a grid file): removes it,
// or moves it to `to` in one step, replacing what was there; false with the
// system's reason in `why`, `from` then still there.
void remove_file(const std::string& path);
bool move_file(const std::string& from, const std::string& to, std::string& why);

// True when `path` names a directory.
bool is_directory(const std::string& path);

// Stores a grid's statistics as the band's GDAL statistics (minimum,
// maximum, mean, standard deviation; gdalinfo shows them as stored), with
// STATISTICS_VALID_PERCENT the counted values' share of `cells`. A grid
// counts only values above no-data + 1 and has no mean without a value nor
// a standard deviation without three: with no value counted nothing is
// stored; with one or two, the standard deviation is left out (so GDAL
// treats the statistics as not stored and computes its own when asked).
void store_band_statistics(GDALRasterBandH band, const grid_stats& s, int64_t cells);

// Creation options as given, plus BIGTIFF=IF_SAFER for the GeoTIFF drivers
// unless a BIGTIFF option is among them: a file that might pass 4 GB is made
// a BigTIFF instead of failing when it gets there.
std::vector<std::string> with_bigtiff_default(GDALDriverH driver, std::vector<std::string> options);
