#include "raster/band_roles.h"

int masking_alpha_band(GDALDatasetH dataset) {
  const int count = GDALGetRasterCount(dataset);
  for (int b = 1; b <= count; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(dataset, b);
    if (GDALGetRasterColorInterpretation(band) != GCI_AlphaBand) continue;
    // GDAL takes an alpha band as the per-dataset mask of the other bands.
    for (int other = 1; other <= count; ++other)
      if (other != b && (GDALGetMaskFlags(GDALGetRasterBand(dataset, other)) & GMF_ALPHA) != 0) return b;
  }
  return 0;
}
