// What a filtered raster keeps of its source, as gdal_translate keeps it:
// georeferencing, the dataset's metadata (AREA_OR_POINT and the rest), and
// of each band its description, unit, scale and offset, metadata and colour
// interpretation. Statistics are not kept: the filtered values have their
// own. Nor is a colour table: a mean of palette indices is no index.
#pragma once

#include <gdal.h>

#include <string>
#include <vector>

void copy_dataset_metadata(GDALDatasetH from, GDALDatasetH to);

// A file written under a temporary name must not record that name. The
// netCDF driver writes into its history the name it creates the file
// under: unless the options ask for that history, it is left out and
// record_history writes it with the final name instead, as the driver
// would have (after the source's history, when it has one).
std::vector<std::string> without_temporary_history(GDALDriverH driver, std::vector<std::string> options);
void record_history(GDALDriverH driver, const std::vector<std::string>& options, GDALDatasetH to,
                    const std::string& final_name);
void copy_band_metadata(GDALRasterBandH from, GDALRasterBandH to);
