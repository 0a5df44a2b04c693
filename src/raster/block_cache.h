// How much of GDAL's block cache a stream of rows through two rasters may
// take.
#pragma once

#include <gdal.h>

#include <cstdint>

// GDAL keeps the blocks it reads and writes in a cache that by default may
// take a twentieth of the machine's memory: enough to hold all of a smaller
// source, though its rows are read once and never asked for again, and
// every page of it is memory the process must be given. Unless the user
// sized it (GDAL_CACHEMAX), it is cut to stream_cache_bytes.
void bound_block_cache(GDALRasterBandH source, GDALRasterBandH output, int64_t band_rows);

// The blocks a stream of bands of `band_rows` rows keeps in use at once. A
// band reads only the rows it does not share with the band before (the
// stream keeps those in memory): `band_rows` rows, which lie in at most
// ceil(band_rows / block rows) + 1 rows of the source's blocks, the last of
// which the next band reads on, so it must stay. A band is written into at
// most as many rows of the output's blocks. Blocks at the right edge count
// whole, as GDAL counts them.
int64_t stream_cache_bytes(GDALRasterBandH source, GDALRasterBandH output, int64_t band_rows);

// The bytes of GDAL's cache that reading one cell of the band brings in:
// its own type's, every band's when a block holds all bands (GDAL then
// reads them all at once), and its mask band's when that is a band of its
// own.
int64_t cached_bytes_per_cell(GDALRasterBandH band);
