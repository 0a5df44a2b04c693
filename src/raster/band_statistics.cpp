#include "raster/band_statistics.h"

#include <cpl_string.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "raster/gather_simd.h"

namespace {

// Partial sums kept side by side, so that the additions of a row do not
// wait for one another.
constexpr int LANES = 4;

// Adds a row's figures to the band's: its extremes, and its mean and sum of
// squared deviations by the pairwise update.
void combine(band_statistics& s, int64_t count, double low, double high, double row_mean,
             double row_squares) {
  s.minimum = std::min(s.minimum, low);
  s.maximum = std::max(s.maximum, high);
  const double before = static_cast<double>(s.valid), added = static_cast<double>(count);
  const double total = before + added;
  const double delta = row_mean - s.mean;
  s.mean += delta * (added / total);
  s.squared_deviations += row_squares + delta * delta * (before * added / total);
  s.valid += count;
}

template <typename T>
bool missing(T v, bool has_nodata, double nodata) {
  return std::isnan(v) || (has_nodata && static_cast<double>(v) == nodata);
}

// The row's valid values in order, then their statistics: the partial
// sums, minimum and maximum as they came, one value at a time.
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
  combine(s, count, low, high, row_mean, (squares[0] + squares[1]) + (squares[2] + squares[3]));
}

template <typename T>
struct extremes {
  T low, high;
};

// The least and the greatest of n values (n > 0), none of them NaN; a zero
// may have either sign. Taken on vectors of 16 bytes: the compiler does not
// vectorize a minimum of floating-point values on its own, as the sign of
// a zero could change.
template <typename T>
extremes<T> extremes_of(const T* values, int64_t n) {
  typedef T vector __attribute__((vector_size(16)));
  constexpr int64_t lanes = 16 / sizeof(T);
  vector low, high;
  for (int64_t j = 0; j < lanes; ++j) {
    low[j] = INFINITY;
    high[j] = -INFINITY;
  }
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    vector x;
    std::memcpy(&x, values + i, sizeof x);
    low = x < low ? x : low;
    high = x > high ? x : high;
  }
  extremes<T> e{static_cast<T>(INFINITY), static_cast<T>(-INFINITY)};
  for (int64_t j = 0; j < lanes; ++j) {
    e.low = std::min(e.low, low[j]);
    e.high = std::max(e.high, high[j]);
  }
  for (; i < n; ++i) {
    e.low = std::min(e.low, values[i]);
    e.high = std::max(e.high, values[i]);
  }
  return e;
}

// The same sums, minimum and maximum, to the bit, in fewer steps: the valid
// values are first gathered without a branch, and then the k-th of them
// goes to partial sum k % LANES, as above, in loops the compiler runs on
// vectors. The extremes are the same numbers whatever the order they are
// looked at in; only the sign of a zero extreme could differ (-0 and 0
// compare equal, and the first one met is kept), so it is taken from the
// first zero among the values. Returns false, having added nothing, when
// the memory to gather them cannot be had.
template <typename T>
bool add_row_gathered(band_statistics& s, const T* values, int64_t n, bool has_nodata, double nodata) {
  thread_local std::vector<T> kept;
  try {
    if (kept.size() < static_cast<size_t>(n + GATHER_SLACK))
      kept.resize(static_cast<size_t>(n + GATHER_SLACK));
  } catch (const std::bad_alloc&) {
    return false;
  }
  T* valid = kept.data();
  const int64_t count = gather_valid(values, n, has_nodata ? nodata : NAN, valid);
  if (count < 0) return false;
  s.cells += n;
  if (count == 0) return true;

  const int64_t whole = count / LANES * LANES;
  double sum[LANES] = {};
  for (int64_t i = 0; i < whole; i += LANES)
    for (int j = 0; j < LANES; ++j) sum[j] += static_cast<double>(valid[i + j]);
  for (int64_t i = whole; i < count; ++i) sum[i - whole] += static_cast<double>(valid[i]);
  const extremes<T> e = extremes_of(valid, count);
  double row_low = static_cast<double>(e.low), row_high = static_cast<double>(e.high);
  if (row_low == 0 || row_high == 0) {
    int64_t first_zero = 0;
    while (valid[first_zero] != 0) ++first_zero;
    const double zero = static_cast<double>(valid[first_zero]);
    if (row_low == 0) row_low = zero;
    if (row_high == 0) row_high = zero;
  }
  const double row_mean = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / static_cast<double>(count);

  double squares[LANES] = {};
  for (int64_t i = 0; i < whole; i += LANES)
    for (int j = 0; j < LANES; ++j) {
      const double d = static_cast<double>(valid[i + j]) - row_mean;
      squares[j] += d * d;
    }
  for (int64_t i = whole; i < count; ++i) {
    const double d = static_cast<double>(valid[i]) - row_mean;
    squares[i - whole] += d * d;
  }
  combine(s, count, row_low, row_high, row_mean, (squares[0] + squares[1]) + (squares[2] + squares[3]));
  return true;
}

template <typename T>
void add_row_fast(band_statistics& s, const T* values, int64_t n, bool has_nodata, double nodata) {
  if (!add_row_gathered(s, values, n, has_nodata, nodata)) add_row(s, values, n, has_nodata, nodata);
}

}  // namespace

void statistics_add_row(band_statistics& s, const float* values, int64_t n, bool has_nodata, double nodata) {
  add_row_fast(s, values, n, has_nodata, nodata);
}

void statistics_add_row(band_statistics& s, const double* values, int64_t n, bool has_nodata, double nodata) {
  add_row_fast(s, values, n, has_nodata, nodata);
}

void statistics_add_row_in_turn(band_statistics& s, const float* values, int64_t n, bool has_nodata,
                                double nodata) {
  add_row(s, values, n, has_nodata, nodata);
}

void statistics_add_row_in_turn(band_statistics& s, const double* values, int64_t n, bool has_nodata,
                                double nodata) {
  add_row(s, values, n, has_nodata, nodata);
}

int64_t count_equal(const float* values, int64_t n, double v) {
  // Only a value float32 holds can equal one; then the comparison may be
  // made in float32, on twice the lanes, counting in 32 bits per piece.
  const auto f = static_cast<float>(v);
  if (static_cast<double>(f) != v) return 0;
  constexpr int64_t PIECE = 4096;
  int64_t count = 0;
  for (int64_t at = 0; at < n; at += PIECE) {
    const int64_t end = std::min(n, at + PIECE);
    uint32_t piece = 0;
    for (int64_t i = at; i < end; ++i) piece += static_cast<uint32_t>(values[i] == f);
    count += piece;
  }
  return count;
}

double statistics_std_dev(const band_statistics& s) {
  return s.valid > 0 ? std::sqrt(s.squared_deviations / static_cast<double>(s.valid)) : 0.0;
}

void store_statistics(GDALRasterBandH band, const band_statistics& s) {
  if (s.valid > 0) GDALSetRasterStatistics(band, s.minimum, s.maximum, s.mean, statistics_std_dev(s));
  const double percent =
      s.cells > 0 ? 100.0 * static_cast<double>(s.valid) / static_cast<double>(s.cells) : 0.0;
  GDALSetMetadataItem(band, "STATISTICS_VALID_PERCENT", CPLSPrintf("%.4g", percent), nullptr);
}
