// How much of GDAL's block cache a stream of rows through two rasters may
// take.
#pragma once

#include <gdal.h>

#include <cstdint>

// GDAL keeps the blocks it reads and writes in a cache that by default may
// take a twentieth of the machine's memory: enough to hold all of a smaller
// source, though its rows are read once and never asked for again. Unless
// the user sized it (GDAL_CACHEMAX), it is cut to the blocks one band of
// `band_rows` rows touches: in the source, the band's rows with the
// window's reach above and below, and the block rows those begin and end
// in (the next band reads the last of them again, so it must still be
// there); in the output, the band and one block row more. A source cell
// takes its own type's bytes, every band's when a block holds all bands
// (GDAL then reads them all at once), and its mask band's when that is a
// band of its own.
void bound_block_cache(GDALRasterBandH source, GDALRasterBandH output, int64_t band_rows, int64_t half_width);

// The bytes of GDAL's cache that reading one cell of the band brings in.
int64_t cached_bytes_per_cell(GDALRasterBandH band);
