/*
 * Accumulates a band's statistics row by row without keeping its cells. Each row's minimum,
 * maximum, mean and sum of squared deviations come from two passes over its non-missing cells.
 * They are then merged into the running totals with a pairwise mean and variance update.
 * store_statistics writes the result onto a GDAL band, together with the percentage of cells that
 * were valid.
 */
#include "gridtool/band_statistics.h"

#include <cpl_string.h>

#include <algorithm>

namespace {

// Partial sums kept side by side, so that the additions of a row do not
// wait for one another.
constexpr int LANES = 4;

template <typename T>
bool missing(T v, bool has_nodata, double nodata) {
  // NaN is always missing; the no-data test compares in double, so a float cell matches only when
  // its widened value equals nodata exactly.
  return std::isnan(v) || (has_nodata && static_cast<double>(v) == nodata);
}

template <typename T>
void add_row(band_statistics& s, const T* values, int64_t n, bool has_nodata, double nodata) {
  s.cells += n;
  int64_t count = 0;
  double low = INFINITY, high = -INFINITY;
  double sum[LANES] = {};
  for (int64_t i = 0; i < n; ++i) {
    const T v = values[i];
    if (missing(v, has_nodata, nodata)) continue;
    const double x = static_cast<double>(v);
    low = std::min(low, x);
    high = std::max(high, x);
    // Valid values go to the lanes in turn, so the lane sums are filled round-robin.
    sum[count % LANES] += x;
    ++count;
  }
  if (count == 0) return;
  const double row_mean = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / static_cast<double>(count);
  double squares[LANES] = {};
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) {
    const T v = values[i];
    if (missing(v, has_nodata, nodata)) continue;
    const double d = static_cast<double>(v) - row_mean;
    squares[k++ % LANES] += d * d;
  }
  const double row_squares = (squares[0] + squares[1]) + (squares[2] + squares[3]);

  s.minimum = std::min(s.minimum, low);
  s.maximum = std::max(s.maximum, high);
  // Merge: with before 0, the mean becomes the row mean whatever it held. Example: 2 cells {0,2}
  // (mean 1, squares 2) plus a row {2,4} (mean 3, squares 2) give delta 2, mean 1 + 2 * 2/4 = 2,
  // and squares 2 + 2 + 4 * 2*2/4 = 8, matching {0,2,2,4}.
  const double before = static_cast<double>(s.valid), added = static_cast<double>(count);
  const double total = before + added;
  const double delta = row_mean - s.mean;
  s.mean += delta * (added / total);
  s.squared_deviations += row_squares + delta * delta * (before * added / total);
  s.valid += count;
}

}  // namespace

void statistics_add_row(band_statistics& s, const float* values, int64_t n, bool has_nodata, double nodata) {
  add_row(s, values, n, has_nodata, nodata);
}

void statistics_add_row(band_statistics& s, const double* values, int64_t n, bool has_nodata, double nodata) {
  add_row(s, values, n, has_nodata, nodata);
}

double statistics_std_dev(const band_statistics& s) {
  // Divides by valid, not valid - 1: the population standard deviation.
  return s.valid > 0 ? std::sqrt(s.squared_deviations / static_cast<double>(s.valid)) : 0.0;
}

void store_statistics(GDALRasterBandH band, const band_statistics& s) {
  // Statistics are set only when some cell was valid; the valid percentage is written always, 0
  // for a band with no cells.
  if (s.valid > 0) GDALSetRasterStatistics(band, s.minimum, s.maximum, s.mean, statistics_std_dev(s));
  const double percent =
      s.cells > 0 ? 100.0 * static_cast<double>(s.valid) / static_cast<double>(s.cells) : 0.0;
  GDALSetMetadataItem(band, "STATISTICS_VALID_PERCENT", CPLSPrintf("%.4g", percent), nullptr);
}
