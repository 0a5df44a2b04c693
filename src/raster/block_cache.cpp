#include "raster/block_cache.h"

#include <cpl_conv.h>
#include <cpl_string.h>

#include <algorithm>

namespace {

// Rows of the band's blocks that `rows` rows can touch, and the cells of
// one such row of blocks.
int64_t block_rows_touched(GDALRasterBandH band, int64_t rows) {
  int x = 0, y = 0;
  GDALGetBlockSize(band, &x, &y);
  const int64_t tall = std::max(y, 1);
  return (rows + tall - 1) / tall + 1;
}

int64_t block_row_cells(GDALRasterBandH band) {
  int x = 0, y = 0;
  GDALGetBlockSize(band, &x, &y);
  const int64_t wide = std::max(x, 1);
  const int64_t columns = GDALGetRasterBandXSize(band);
  return (columns + wide - 1) / wide * wide * std::max(y, 1);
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

int64_t stream_cache_bytes(GDALRasterBandH source, GDALRasterBandH output, int64_t band_rows) {
  const int64_t read =
      block_rows_touched(source, band_rows) * block_row_cells(source) * cached_bytes_per_cell(source);
  const int64_t written = block_rows_touched(output, band_rows) * block_row_cells(output) *
                          GDALGetDataTypeSizeBytes(GDALGetRasterDataType(output));
  return read + written;
}

void bound_block_cache(GDALRasterBandH source, GDALRasterBandH output, int64_t band_rows) {
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) != nullptr) return;
  constexpr int64_t LEAST = 16 << 20;
  GDALSetCacheMax64(std::max(LEAST, stream_cache_bytes(source, output, band_rows)));
}
