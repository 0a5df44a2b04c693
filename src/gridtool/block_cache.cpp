#include "gridtool/block_cache.h"

#include <cpl_conv.h>
#include <cpl_string.h>

#include <algorithm>

namespace {

int block_rows_of(GDALRasterBandH band) {
  int x = 0, y = 0;
  GDALGetBlockSize(band, &x, &y);
  return std::max(y, 1);
}

}  // namespace

int64_t cached_bytes_per_cell(GDALRasterBandH band) {
  int64_t bytes = GDALGetDataTypeSizeBytes(GDALGetRasterDataType(band));
  GDALDatasetH ds = GDALGetBandDataset(band);
  const char* interleave = ds != nullptr ? GDALGetMetadataItem(ds, "INTERLEAVE", "IMAGE_STRUCTURE") : nullptr;
  const bool all_bands = interleave != nullptr && EQUAL(interleave, "PIXEL");
  if (all_bands) {
    bytes = 0;
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b)
      bytes += GDALGetDataTypeSizeBytes(GDALGetRasterDataType(GDALGetRasterBand(ds, b)));
  }
  // A mask told by the no-data value, or none, reads no blocks of its own;
  // an alpha band's are among all bands' already, or else those of the
  // alpha band (GDAL's mask scales a UInt16 alpha band to bytes).
  const int flags = GDALGetMaskFlags(band);
  if ((flags & (GMF_ALL_VALID | GMF_NODATA)) != 0 || (all_bands && (flags & GMF_ALPHA) != 0)) return bytes;
  GDALRasterBandH mask = GDALGetMaskBand(band);
  if ((flags & GMF_ALPHA) != 0 && ds != nullptr)
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b)
      if (GDALGetRasterColorInterpretation(GDALGetRasterBand(ds, b)) == GCI_AlphaBand)
        mask = GDALGetRasterBand(ds, b);
  return bytes + GDALGetDataTypeSizeBytes(GDALGetRasterDataType(mask));
}

void bound_block_cache(GDALRasterBandH source, GDALRasterBandH output, int64_t band_rows,
                       int64_t half_width) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  constexpr int64_t LEAST = 16 << 20;
  const int64_t columns = GDALGetRasterBandXSize(source);
  const int64_t source_rows = band_rows + 2 * half_width + 2 * int64_t{block_rows_of(source)};
  const int64_t output_rows = band_rows + block_rows_of(output);
  const int64_t bytes = columns * (source_rows * cached_bytes_per_cell(source) +
                                   output_rows * GDALGetDataTypeSizeBytes(GDALGetRasterDataType(output)));
  GDALSetCacheMax64(std::max(LEAST, bytes));
}
