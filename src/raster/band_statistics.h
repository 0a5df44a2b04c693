// A raster band's statistics as GDAL computes and stores them: over every
// cell GDAL reads as valid (not its no-data value, not NaN), minimum,
// maximum, mean and the population standard deviation in double precision,
// and the valid cells' share of all cells. gdalinfo shows them as stored,
// and QGIS draws with them.
//
// They are gathered row by row as the rows are written: each row's mean and
// sum of squared deviations from it are formed in two passes over the row,
// and rows are combined by the pairwise update of Chan, Golub and LeVeque,
// which keeps the deviations accurate for values far from zero (elevations
// in metres with centimetre detail).
#pragma once

#include <gdal.h>

#include <cmath>
#include <cstdint>

struct band_statistics {
  int64_t cells = 0;  // every cell offered, valid or not
  int64_t valid = 0;
  double minimum = INFINITY;
  double maximum = -INFINITY;
  double mean = 0;
  double squared_deviations = 0;  // sum of (x - mean)^2
};

// Offers a row of values as stored in the band; a value is missing when it
// is NaN or, with `has_nodata`, equal to `nodata`.
void statistics_add_row(band_statistics& s, const float* values, int64_t n, bool has_nodata, double nodata);
void statistics_add_row(band_statistics& s, const double* values, int64_t n, bool has_nodata, double nodata);

// The same, to the bit, one value after another as the definition above
// reads: what statistics_add_row does when it cannot have the memory for
// its faster way, and what that is tested against.
void statistics_add_row_in_turn(band_statistics& s, const float* values, int64_t n, bool has_nodata,
                                double nodata);
void statistics_add_row_in_turn(band_statistics& s, const double* values, int64_t n, bool has_nodata,
                                double nodata);

// How many of the values equal `v` when read as doubles: the valid means a
// band stores as its no-data value.
int64_t count_equal(const float* values, int64_t n, double v);

double statistics_std_dev(const band_statistics& s);

// Stores them on the band as GDAL does (STATISTICS_MINIMUM, _MAXIMUM,
// _MEAN, _STDDEV and _VALID_PERCENT); with no valid cell only the valid
// percentage, 0, as GDAL stores it then.
void store_statistics(GDALRasterBandH band, const band_statistics& s);
