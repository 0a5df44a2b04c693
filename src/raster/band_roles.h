// Which bands of a raster hold data and which one only marks the others'
// missing cells, so that every reader of a raster (gridtool filter, the
// Python package) leaves out the same band.
#pragma once

#include <gdal.h>

// The number (from 1) of the alpha band GDAL reads as the other bands'
// mask, or 0 when there is none. A band whose colour is alpha but which
// masks no other band (GDAL reads no mask from it) holds data like any
// other and is not returned.
int masking_alpha_band(GDALDatasetH dataset);
