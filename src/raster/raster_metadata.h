// What a filtered raster keeps of its source, as gdal_translate keeps it:
// georeferencing (a geotransform, or ground control points with their
// projection), the dataset's metadata (AREA_OR_POINT and the rest, RPCs,
// geolocation arrays, the other metadata domains), and of each band its
// description, unit, scale and offset, metadata and colour interpretation.
// Statistics are not kept: the filtered values have their own. Nor is a
// colour table: a mean of palette indices is no index.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <string>
#include <vector>

// Copies the dataset's georeferencing and metadata. `column` and `row` are
// where the part written starts in the source (--srcwin): ground control
// points and RPCs are shifted to it, as gdal_translate shifts them, and
// geolocation arrays, which name the source's own cells, are left out of a
// part (gdal_translate leaves them out too). The geotransform is copied as
// it is; shifting it is the caller's.
void copy_dataset_metadata(GDALDatasetH from, GDALDatasetH to, int64_t column = 0, int64_t row = 0);

// True when a part of `from` (at `column`, `row`) loses its geolocation
// arrays, for a warning.
bool part_drops_geolocation(GDALDatasetH from, int64_t column, int64_t row);

// True when `driver` keeps some of `from`'s metadata only when it copies a
// finished raster (CreateCopy), not when it creates one to be written band
// by band: the netCDF driver names a variable after NETCDF_VARNAME and
// gives it the extra dimensions NETCDF_DIM_EXTRA lists only then, and
// otherwise writes Band1, Band2, ... with the dimensions' values as stray
// attributes.
bool driver_keeps_metadata_on_copy_only(GDALDriverH driver, GDALDatasetH from);

// Why a mean of the band's values means nothing (its values are class
// codes: it has a colour table, or a raster attribute table of classes),
// for the user; empty when its values are numbers.
std::string categorical_reason(GDALRasterBandH band);

// A subdataset GDAL lists for a file of several rasters: the name to open
// it by (NETCDF:"f.nc":temp) and GDAL's description of it.
struct subdataset {
  std::string name;
  std::string description;
};

// The subdatasets GDAL's SUBDATASETS domain lists for `ds`, in its order.
std::vector<subdataset> raster_subdatasets(GDALDatasetH ds);

// What to open instead of `path`, a raster with no bands of its own whose
// subdatasets are rasters (a netCDF or HDF file of several variables):
// "; it holds N subdataset(s), ...: give one by its name in place of
// PATH ..." and the names GDAL's SUBDATASETS domain lists, one a line.
// Empty when it lists none.
std::string subdatasets_hint(GDALDatasetH ds, const std::string& path);

// A file written under a temporary name must not record that name. The
// ENVI driver writes it into its header's description: record_history
// gives the raster its final name for that. The
// netCDF driver writes into its history the name it creates the file
// under: unless the options ask for that history, it is left out and
// record_history writes it with the final name instead, as the driver
// would have (after the source's history, when it has one).
std::vector<std::string> without_temporary_history(GDALDriverH driver, std::vector<std::string> options);
void record_history(GDALDriverH driver, const std::vector<std::string>& options, GDALDatasetH to,
                    const std::string& final_name);
void copy_band_metadata(GDALRasterBandH from, GDALRasterBandH to);
