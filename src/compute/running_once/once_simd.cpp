// Running exact sums on vectors. Highway's foreach_target.h compiles this
// file once per SIMD target; the best one for the CPU is picked at run time.
//
// A strip of output columns keeps, for every column its windows reach, the
// sum over the input rows of the current output row's window: the count of
// valid cells (with the count of +infinities above bit 32) and the sum of
// the finite values in fixed point, as two 64-bit words. Moving to the next
// output row adds the entering row and takes away the leaving one; along
// the row a window's sum is kept by adding the column that enters and
// taking away the one that leaves. Each window's sum is then turned into
// its mean in double precision, and where that cannot decide the rounding
// to float32, in exact integers.
//
// Why it is exact. Every valid finite cell v is a whole number u of units
// 2^e (checked for every cell: a strip whose cells are not is handed back,
// see once_strip_status::too_wide), with |u| < 2^B. Its magnitude is split
// into |u| = h * 2^L + l with 0 <= l < 2^L, and the cell adds +-h to the
// high word and +-l to the low one. With g = ceil(log2 W) for windows of W
// cells, L = min(53, 62 - g) and B <= L + 53 - g, a window sums under
// W * 2^L <= 2^62 in the low word and under W * 2^(B - L) <= 2^53 in the
// high one, so no sum of a window or of a column wraps (the running sums
// along a row are kept in unsigned words, whose wrapping cancels out). The
// window's sum is S = H * 2^L + Lo exactly. Moving whole multiples of 2^L
// from the low word into the high one leaves 0 <= Lo < 2^L <= 2^53 and
// |H| <= |S| / 2^L + 1 <= 2^53,
// so both convert to double exactly, and fma(H, 2^L, Lo) is S rounded once
// to double. Scaling by 2^e is exact, and dividing by the count rounds once
// more: the double quotient q lies within 2^-52 |q| of the true mean, which
// is at most two units in the last place of q. A float32 has 29 fewer
// significand bits than a double, and the midpoints between float32 values
// are the doubles whose 29 low bits are 1 followed by zeros: where q's low
// bits lie further than that from the midpoint pattern, q and the true mean
// round to the same float32, which converting q gives. The rest (and means
// below the least normal float32, where fewer bits are kept) are decided
// from the exact sum in integers (mean_once.h).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compute/running_once/once_simd.cpp"
#include "compute/running_once/once_simd.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "compute/column_strip.h"
#include "compute/definition/mean_once.h"
#include "grid/grid_header.h"

#ifndef WAVGRID_ONCE_SIMD_SHARED
#define WAVGRID_ONCE_SIMD_SHARED

namespace once_shared {
namespace {

int ceil_log2(uint64_t x) { return x <= 1 ? 0 : 64 - std::countl_zero(x - 1); }

// The count of +infinities in a window is kept above this bit of its count.
constexpr int INFINITY_SHIFT = 32;
constexpr uint64_t COUNT_MASK = (uint64_t{1} << INFINITY_SHIFT) - 1;

// A double quotient whose 29 low bits lie this close to the midpoint pattern
// (or closer) is decided exactly: its error is at most two units.
constexpr uint64_t MIDPOINT = uint64_t{1} << 28;
constexpr uint64_t BELOW_FLOAT = (uint64_t{1} << 29) - 1;
constexpr uint64_t NEAR = 4;

// A window's sum in units, from its words: high * 2^L + low.
__int128 units_of(int64_t high, int64_t low, int low_bits) {
  return static_cast<__int128>(high) * (static_cast<__int128>(1) << low_bits) + low;
}

// The exact mean of a window whose sum is high * 2^L + low (low already in
// [0, 2^L)) units of 2^e.
float exact_mean(int64_t high, int64_t low, int low_bits, int e, int64_t count) {
  return exact_sum_mean(exact_sum_of_units(units_of(high, low, low_bits), e), count);
}

// The mean of a window whose double quotient q lies next to a midpoint M
// between two float32 values (q of normal float32 size): the exact sum
// S * 2^e is compared with M * count in integers. Equal, the mean is M and
// its tie goes to even as converting M does; otherwise it lies on one side
// of M, and so does M's neighbouring double on that side, which converts
// to the float32 the mean rounds to. M = m * 2^k with m a 53-bit integer;
// as M * count is within a few units of S * 2^e, both products stay under
// 2^116 once aligned.
float beside_midpoint(double q, int64_t high, int64_t low, int low_bits, int e, int64_t count) {
  const uint64_t bits = std::bit_cast<uint64_t>(q);
  const double midpoint = std::bit_cast<double>((bits & ~BELOW_FLOAT) | MIDPOINT);
  int k = 0;
  const double fraction = std::frexp(midpoint, &k);
  const auto m = static_cast<int64_t>(std::ldexp(fraction, 53));
  k -= 53;
  const __int128 sum = units_of(high, low, low_bits);
  const __int128 product = static_cast<__int128>(m) * count;
  const __int128 left = k >= e ? sum : sum * (static_cast<__int128>(1) << (e - k));
  const __int128 right = k >= e ? product * (static_cast<__int128>(1) << (k - e)) : product;
  if (left == right) return static_cast<float>(midpoint);
  const double toward =
      left > right ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  return static_cast<float>(std::nextafter(midpoint, toward));
}

}  // namespace
}  // namespace once_shared

once_fixed_point once_fixed_point_for(int64_t window_cells, int top) {
  const int lg = once_shared::ceil_log2(static_cast<uint64_t>(std::max<int64_t>(1, window_cells)));
  if (window_cells >= (int64_t{1} << 31)) return {false, 0, 0};
  // The low word: under 2^62 summed over a window, and exact in a double.
  const int low_bits = std::min(53, 62 - lg);
  const int most_bits = low_bits + 53 - lg;
  // The unit: as fine as the bits allow below the largest magnitude, but
  // never finer than the float32 lattice.
  const int e = std::max(-149, top - most_bits);
  return {true, e, low_bits};
}

#endif  // WAVGRID_ONCE_SIMD_SHARED

HWY_BEFORE_NAMESPACE();
namespace wavgrid_once {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DD = hn::ScalableTag<double>;
using DI = hn::RebindToSigned<DD>;
using DU = hn::RebindToUnsigned<DD>;
using DF = hn::Rebind<float, DD>;  // as many float lanes as DD has

// The constants of the strip's fixed point.
struct fixed_point {
  double to_units;  // 2^-e
  double unit;      // 2^e
  double word;      // 2^L
  double per_word;  // 2^-L
  int e;
  int low_bits;
};

// The column sums (one per position of the strip: its output columns and
// the reach on either side, zero off the grid) and the window sums of the
// current output row (one per output column).
struct strip_memory {
  int64_t* high;
  int64_t* low;
  int64_t* cells;
  int64_t* window_high;
  int64_t* window_low;
  int64_t* window_cells;
};

// One cell in fixed point: its words and what it adds to the count; `off`
// when it is valid and finite but not a whole number of units.
struct cell_words {
  int64_t high, low, cells;
  bool off;
};

cell_words words_of(float v, float nodata, const fixed_point& f) {
  if (!cell_is_valid(v, nodata)) return {0, 0, 0, false};
  const double x = v;
  if (std::isinf(x)) return {0, 0, 1 + (int64_t{1} << once_shared::INFINITY_SHIFT), false};
  const double u = std::fabs(x) * f.to_units;
  const double high = std::floor(u * f.per_word);
  const double low = u - high * f.word;
  const int64_t sign = x < 0 ? -1 : 1;
  return {sign * static_cast<int64_t>(high), sign * static_cast<int64_t>(low), 1, std::floor(u) != u};
}

struct vector_words {
  hn::Vec<DI> high, low, cells;
  hn::Mask<DD> off;
};

HWY_INLINE vector_words words_of(hn::Vec<DF> v, hn::Vec<DD> nodata, const fixed_point& f) {
  const DD dd;
  const DI di;
  const auto x = hn::PromoteTo(dd, v);
  const auto valid = hn::Gt(x, nodata);
  const auto magnitude = hn::Abs(x);
  const auto finite = hn::Lt(magnitude, hn::Set(dd, std::numeric_limits<double>::infinity()));
  const auto counted = hn::And(valid, finite);
  const auto u = hn::Mul(hn::IfThenElseZero(counted, magnitude), hn::Set(dd, f.to_units));
  const auto high = hn::Floor(hn::Mul(u, hn::Set(dd, f.per_word)));
  const auto low = hn::Sub(u, hn::Mul(high, hn::Set(dd, f.word)));
  const auto negative = hn::Lt(x, hn::Zero(dd));
  const auto high_i = hn::ConvertTo(di, hn::IfThenElse(negative, hn::Neg(high), high));
  const auto low_i = hn::ConvertTo(di, hn::IfThenElse(negative, hn::Neg(low), low));
  const auto valid_i = hn::RebindMask(di, valid);
  const auto infinite_i = hn::RebindMask(di, hn::AndNot(finite, valid));
  const auto cells =
      hn::Add(hn::IfThenElseZero(valid_i, hn::Set(di, 1)),
              hn::IfThenElseZero(infinite_i, hn::Set(di, int64_t{1} << once_shared::INFINITY_SHIFT)));
  return {high_i, low_i, cells, hn::AndNot(hn::Eq(hn::Floor(u), u), counted)};
}

// Adds the row `entering` and takes away the row `leaving` (either may be
// null) over the n columns from m's first. Returns false when a valid cell
// of either is off the fixed point.
bool slide_columns(const float* HWY_RESTRICT entering, const float* HWY_RESTRICT leaving, int64_t n,
                   float nodata, const fixed_point& f, const strip_memory& m) {
  const DD dd;
  const DI di;
  const DF df;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(dd));
  const auto nd = hn::Set(dd, static_cast<double>(nodata));
  const vector_words none{hn::Zero(di), hn::Zero(di), hn::Zero(di), hn::Lt(hn::Zero(dd), hn::Zero(dd))};
  auto off = none.off;
  int64_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    const vector_words a = entering != nullptr ? words_of(hn::LoadU(df, entering + j), nd, f) : none;
    const vector_words b = leaving != nullptr ? words_of(hn::LoadU(df, leaving + j), nd, f) : none;
    off = hn::Or(off, hn::Or(a.off, b.off));
    hn::StoreU(hn::Add(hn::LoadU(di, m.high + j), hn::Sub(a.high, b.high)), di, m.high + j);
    hn::StoreU(hn::Add(hn::LoadU(di, m.low + j), hn::Sub(a.low, b.low)), di, m.low + j);
    hn::StoreU(hn::Add(hn::LoadU(di, m.cells + j), hn::Sub(a.cells, b.cells)), di, m.cells + j);
  }
  bool any_off = !hn::AllFalse(dd, off);
  for (; j < n; ++j) {
    const cell_words a = entering != nullptr ? words_of(entering[j], nodata, f) : cell_words{0, 0, 0, false};
    const cell_words b = leaving != nullptr ? words_of(leaving[j], nodata, f) : cell_words{0, 0, 0, false};
    any_off = any_off || a.off || b.off;
    m.high[j] += a.high - b.high;
    m.low[j] += a.low - b.low;
    m.cells[j] += a.cells - b.cells;
  }
  return !any_off;
}

// The window sums of the row: window i sums positions [i, i + width).
// Along the row the sums are kept in unsigned words: adding the entering
// column before taking away the leaving one may pass 2^63 on the way.
void window_sums(const strip_memory& m, int64_t outputs, int64_t width) {
  uint64_t high = 0, low = 0, cells = 0;
  for (int64_t k = 0; k < width; ++k) {
    high += static_cast<uint64_t>(m.high[k]);
    low += static_cast<uint64_t>(m.low[k]);
    cells += static_cast<uint64_t>(m.cells[k]);
  }
  for (int64_t i = 0;; ++i) {
    m.window_high[i] = static_cast<int64_t>(high);
    m.window_low[i] = static_cast<int64_t>(low);
    m.window_cells[i] = static_cast<int64_t>(cells);
    if (i + 1 == outputs) break;
    high += static_cast<uint64_t>(m.high[i + width]) - static_cast<uint64_t>(m.high[i]);
    low += static_cast<uint64_t>(m.low[i + width]) - static_cast<uint64_t>(m.low[i]);
    cells += static_cast<uint64_t>(m.cells[i + width]) - static_cast<uint64_t>(m.cells[i]);
  }
}

// The mean of one window from its words, as the vectors compute it, or
// from the exact sum where the double quotient cannot decide.
float cell_mean(int64_t high, int64_t low, int64_t cells, const fixed_point& f) {
  if ((cells >> once_shared::INFINITY_SHIFT) != 0) return std::numeric_limits<float>::infinity();
  const int64_t count = static_cast<int64_t>(static_cast<uint64_t>(cells) & once_shared::COUNT_MASK);
  const int64_t carry = low >> f.low_bits;
  low -= carry * (int64_t{1} << f.low_bits);
  high += carry;
  const double sum = std::fma(static_cast<double>(high), f.word, static_cast<double>(low));
  const double q = sum * f.unit / static_cast<double>(count);
  const uint64_t bits = std::bit_cast<uint64_t>(q);
  const uint64_t below = bits & once_shared::BELOW_FLOAT;
  const uint64_t distance =
      below > once_shared::MIDPOINT ? below - once_shared::MIDPOINT : once_shared::MIDPOINT - below;
  const bool tiny = q != 0 && std::fabs(q) < static_cast<double>(std::numeric_limits<float>::min());
  if (tiny) return once_shared::exact_mean(high, low, f.low_bits, f.e, count);
  if (distance > once_shared::NEAR) return static_cast<float>(q);
  return once_shared::beside_midpoint(q, high, low, f.low_bits, f.e, count);
}

// Writes the row's means for the valid centres and the no-data value for
// the empty ones.
void row_means(const strip_memory& m, const float* HWY_RESTRICT centre, float* HWY_RESTRICT out,
               int64_t outputs, float nodata, const fixed_point& f) {
  const DD dd;
  const DI di;
  const DU du;
  const DF df;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(dd));
  const auto nd = hn::Set(df, nodata);
  const auto count_mask = hn::Set(di, static_cast<int64_t>(once_shared::COUNT_MASK));
  const auto below_mask = hn::Set(du, once_shared::BELOW_FLOAT);
  const auto midpoint = hn::Set(di, static_cast<int64_t>(once_shared::MIDPOINT));
  const auto near = hn::Set(di, static_cast<int64_t>(once_shared::NEAR) + 1);
  const auto least = hn::Set(dd, static_cast<double>(std::numeric_limits<float>::min()));
  const auto word = hn::Set(dd, f.word);
  const auto unit = hn::Set(dd, f.unit);
  int64_t i = 0;
  for (; i + lanes <= outputs; i += lanes) {
    const auto cells = hn::LoadU(di, m.window_cells + i);
    const auto count = hn::ConvertTo(dd, hn::And(cells, count_mask));
    const auto infinite =
        hn::RebindMask(dd, hn::Ne(hn::ShiftRight<once_shared::INFINITY_SHIFT>(cells), hn::Zero(di)));
    auto low = hn::LoadU(di, m.window_low + i);
    const auto carry = hn::ShiftRightSame(low, f.low_bits);
    low = hn::Sub(low, hn::ShiftLeftSame(carry, f.low_bits));
    const auto high = hn::Add(hn::LoadU(di, m.window_high + i), carry);
    const auto sum = hn::MulAdd(hn::ConvertTo(dd, high), word, hn::ConvertTo(dd, low));
    const auto q = hn::Div(hn::Mul(sum, unit), count);
    // The distance of q's low bits from the midpoint pattern, signed.
    const auto below = hn::Sub(hn::BitCast(di, hn::And(hn::BitCast(du, q), below_mask)), midpoint);
    const auto close = hn::RebindMask(dd, hn::And(hn::Gt(below, hn::Neg(near)), hn::Lt(below, near)));
    const auto tiny = hn::And(hn::Lt(hn::Abs(q), least), hn::Ne(q, hn::Zero(dd)));
    // Infinite means are written one by one below: Highway's emulated
    // targets clamp what they narrow to the float range.
    const auto mean = hn::DemoteTo(df, q);
    const auto c = hn::LoadU(df, centre + i);
    hn::StoreU(hn::IfThenElse(hn::Gt(c, nd), mean, nd), df, out + i);
    const auto exact = hn::Or(infinite, hn::Or(close, tiny));
    if (!hn::AllFalse(dd, exact)) {
      for (int64_t k = i; k < i + lanes; ++k)
        if (cell_is_valid(centre[k], nodata))
          out[k] = cell_mean(m.window_high[k], m.window_low[k], m.window_cells[k], f);
    }
  }
  for (; i < outputs; ++i)
    out[i] = cell_is_valid(centre[i], nodata)
                 ? cell_mean(m.window_high[i], m.window_low[i], m.window_cells[i], f)
                 : nodata;
}

// The largest magnitude of a valid finite cell in rows [lo, hi) over the n
// columns from `first`.
float largest_magnitude(const row_band& in, int64_t lo, int64_t hi, int64_t first, int64_t n, float nodata) {
  const hn::ScalableTag<float> d;
  const int64_t lanes = static_cast<int64_t>(hn::Lanes(d));
  const auto nd = hn::Set(d, nodata);
  const auto infinity = hn::Set(d, std::numeric_limits<float>::infinity());
  auto largest_v = hn::Zero(d);
  float largest = 0;
  for (int64_t r = lo; r < hi; ++r) {
    const float* line = band_row(in, r) + first;
    int64_t j = 0;
    for (; j + lanes <= n; j += lanes) {
      const auto v = hn::LoadU(d, line + j);
      const auto magnitude = hn::Abs(v);
      const auto counted = hn::And(hn::Gt(v, nd), hn::Lt(magnitude, infinity));
      largest_v = hn::Max(largest_v, hn::IfThenElseZero(counted, magnitude));
    }
    for (; j < n; ++j)
      if (cell_is_valid(line[j], nodata) && std::isfinite(line[j]))
        largest = std::max(largest, std::fabs(line[j]));
  }
  return std::max(largest, hn::GetLane(hn::MaxOfLanes(d, largest_v)));
}

once_strip_status once_strip(const once_strip_job& job) {
  const row_band& in = job.in;
  const int64_t columns = in.columns;
  if (job.row_begin >= job.row_end || job.c_begin >= job.c_end) return once_strip_status::done;
  const column_strip g = column_strip_of(in, job.half_width, job.c_begin, job.c_end);
  const int64_t half_r = g.half_r, width = g.width, reach_begin = g.reach_begin, n = g.reached;
  const int64_t outputs = g.outputs, positions = g.positions;

  // The fixed point, from the largest magnitude of the rows the strip's
  // windows reach: those of a carry when this band's rows fit them. With a
  // matching carry only the entering rows are looked at: the carried rows
  // lie below the carry's top, so a larger top found here holds them too
  // when they are summed afresh.
  const int64_t first_row = std::max<int64_t>(0, job.row_begin - half_r);
  const int64_t last_row = std::min(in.grid_rows, job.row_end + half_r);
  const int64_t start_hi = std::min(in.grid_rows, job.row_begin + half_r);
  once_strip_carry* carry = job.carry;
  const carried_strip strip{job.c_begin, job.c_end, job.half_width, in.grid_rows, columns, job.nodata};
  const bool same = carry != nullptr && carry->held && same_carried_strip(carry->strip, strip) &&
                    carry->lo == first_row && carry->hi == start_hi;
  const float largest =
      largest_magnitude(in, same ? start_hi : first_row, last_row, reach_begin, n, job.nodata);
  int top = 0;
  if (largest > 0) std::frexp(largest, &top);  // largest < 2^top
  const bool take_up = same && top <= carry->top;
  if (take_up) top = carry->top;
  if (carry != nullptr) carry->held = false;
  const once_fixed_point point = once_fixed_point_for((2 * half_r + 1) * width, top);
  if (!point.fits) return once_strip_status::too_wide;
  const fixed_point f{std::ldexp(1.0, -point.e),
                      std::ldexp(1.0, point.e),
                      std::ldexp(1.0, point.low_bits),
                      std::ldexp(1.0, -point.low_bits),
                      point.e,
                      point.low_bits};

  uint64_t bytes = 0;
  auto part = [&bytes](int64_t elements) {
    const uint64_t at = bytes;
    bytes += (static_cast<uint64_t>(elements + 16) * 8 + 63) / 64 * 64;
    return at;
  };
  const uint64_t high_at = part(positions), low_at = part(positions), cells_at = part(positions);
  const uint64_t window_high_at = part(outputs), window_low_at = part(outputs),
                 window_cells_at = part(outputs);
  char* memory = static_cast<char*>(simd_scratch_reserve(*job.scratch, static_cast<size_t>(bytes)));
  if (memory == nullptr) return once_strip_status::no_memory;
  const strip_memory m{reinterpret_cast<int64_t*>(memory + high_at),
                       reinterpret_cast<int64_t*>(memory + low_at),
                       reinterpret_cast<int64_t*>(memory + cells_at),
                       reinterpret_cast<int64_t*>(memory + window_high_at),
                       reinterpret_cast<int64_t*>(memory + window_low_at),
                       reinterpret_cast<int64_t*>(memory + window_cells_at)};
  std::memset(m.high, 0, static_cast<size_t>(positions) * 8);
  std::memset(m.low, 0, static_cast<size_t>(positions) * 8);
  std::memset(m.cells, 0, static_cast<size_t>(positions) * 8);
  // The reach columns start `lead` positions in.
  const int64_t lead = g.lead;
  strip_memory reach = m;
  reach.high += lead;
  reach.low += lead;
  reach.cells += lead;

  // The column sums start as those of the window rows of row_begin but its
  // last (from the carry, or summed here); each output row adds the row
  // entering its window and (from the second on) takes away the row
  // leaving it.
  bool whole = true;
  const size_t kept_bytes = static_cast<size_t>(positions) * 8;
  if (take_up) {
    const char* kept = static_cast<const char*>(carry->sums.s.bytes);
    std::memcpy(m.high, kept, kept_bytes);
    std::memcpy(m.low, kept + kept_bytes, kept_bytes);
    std::memcpy(m.cells, kept + 2 * kept_bytes, kept_bytes);
  } else {
    for (int64_t r = first_row; r < start_hi && whole; ++r)
      whole = slide_columns(band_row(in, r) + reach_begin, nullptr, n, job.nodata, f, reach);
  }
  for (int64_t r = job.row_begin; r < job.row_end && whole; ++r) {
    const float* entering = r + half_r < in.grid_rows ? band_row(in, r + half_r) + reach_begin : nullptr;
    const float* leaving =
        r > job.row_begin && r - half_r - 1 >= 0 ? band_row(in, r - half_r - 1) + reach_begin : nullptr;
    whole = slide_columns(entering, leaving, n, job.nodata, f, reach);
    if (!whole) break;
    window_sums(m, outputs, width);
    const int64_t offset = (r - job.row_begin) * columns + job.c_begin;
    row_means(m, band_row(in, r) + job.c_begin, job.out + offset, outputs, job.nodata, f);
  }
  if (!whole) return once_strip_status::too_wide;
  // Kept for a band starting at row_end: without the row that leaves first.
  const int64_t leaving = job.row_end - 1 - half_r;
  char* kept = carry != nullptr && job.row_end < in.grid_rows
                   ? static_cast<char*>(carry->sums.reserve(3 * kept_bytes))
                   : nullptr;
  if (kept != nullptr) {
    if (leaving >= 0) slide_columns(nullptr, band_row(in, leaving) + reach_begin, n, job.nodata, f, reach);
    std::memcpy(kept, m.high, kept_bytes);
    std::memcpy(kept + kept_bytes, m.low, kept_bytes);
    std::memcpy(kept + 2 * kept_bytes, m.cells, kept_bytes);
    carry->held = true;
    carry->lo = std::max<int64_t>(0, job.row_end - half_r);
    carry->hi = std::min(in.grid_rows, job.row_end + half_r);
    carry->strip = strip;
    carry->top = top;
  }
  return once_strip_status::done;
}

}  // namespace HWY_NAMESPACE
}  // namespace wavgrid_once
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace wavgrid_once {
HWY_EXPORT(once_strip);
}  // namespace wavgrid_once

once_strip_fn once_strip_for(int64_t target) {
  return simd_entry(wavgrid_once::HWY_DISPATCH_TABLE(once_strip), target);
}

#endif  // HWY_ONCE
