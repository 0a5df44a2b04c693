// What a filtered raster keeps of its source, as gdal_translate keeps it:
// georeferencing, the dataset's metadata (AREA_OR_POINT and the rest), and
// of each band its description, unit, scale and offset, metadata and colour
// interpretation. Statistics are not kept: the filtered values have their
// own. Nor is a colour table: a mean of palette indices is no index.
#pragma once

#include <gdal.h>

void copy_dataset_metadata(GDALDatasetH from, GDALDatasetH to);
void copy_band_metadata(GDALRasterBandH from, GDALRasterBandH to);
