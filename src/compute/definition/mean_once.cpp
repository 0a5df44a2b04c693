#include "compute/definition/mean_once.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "grid/grid_header.h"

namespace {

constexpr int LIMBS = 6;
using limbs = std::array<uint64_t, LIMBS>;

// a + b, or with `subtract` a - b (as a + ~b + 1), in two's complement.
void add_limbs(limbs& a, const limbs& b, bool subtract) {
  unsigned __int128 carry = subtract ? 1 : 0;
  for (size_t i = 0; i < LIMBS; ++i) {
    carry += static_cast<unsigned __int128>(a[i]) + (subtract ? ~b[i] : b[i]);
    a[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
}

// Adds (or subtracts) `m` shifted left by `shift` bits to `a`.
void add_shifted(limbs& a, uint64_t m, int shift, bool subtract) {
  const int at = shift / 64, bit = shift % 64;
  limbs b{};
  b[static_cast<size_t>(at)] = m << bit;
  if (bit != 0 && at + 1 < LIMBS) b[static_cast<size_t>(at + 1)] = m >> (64 - bit);
  add_limbs(a, b, subtract);
}

int bit_length(const limbs& a) {
  for (int i = LIMBS - 1; i >= 0; --i)
    if (a[static_cast<size_t>(i)] != 0) return i * 64 + 64 - std::countl_zero(a[static_cast<size_t>(i)]);
  return 0;
}

bool bit_at(const limbs& a, int i) { return ((a[static_cast<size_t>(i / 64)] >> (i % 64)) & 1) != 0; }

// True when any bit of `a` below bit `i` is set.
bool any_below(const limbs& a, int i) {
  for (int j = 0; j < i / 64; ++j)
    if (a[static_cast<size_t>(j)] != 0) return true;
  const int bit = i % 64;
  return bit != 0 && (a[static_cast<size_t>(i / 64)] & ((uint64_t{1} << bit) - 1)) != 0;
}

limbs shifted_left(const limbs& a, int shift) {
  limbs r{};
  const int whole = shift / 64, bit = shift % 64;
  for (int i = LIMBS - 1; i >= whole; --i) {
    uint64_t v = a[static_cast<size_t>(i - whole)] << bit;
    if (bit != 0 && i - whole - 1 >= 0) v |= a[static_cast<size_t>(i - whole - 1)] >> (64 - bit);
    r[static_cast<size_t>(i)] = v;
  }
  return r;
}

// `a` divided by `n` in place; returns the remainder.
uint64_t divide(limbs& a, uint64_t n) {
  unsigned __int128 rest = 0;
  for (int i = LIMBS - 1; i >= 0; --i) {
    const unsigned __int128 part = (rest << 64) | a[static_cast<size_t>(i)];
    a[static_cast<size_t>(i)] = static_cast<uint64_t>(part / n);
    rest = part % n;
  }
  return static_cast<uint64_t>(rest);
}

void add_value(exact_sum& s, float value, bool take_away) {
  const int64_t step = take_away ? -1 : 1;
  if (std::isinf(value)) {
    (value > 0 ? s.positive_infinities : s.negative_infinities) += step;
    return;
  }
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint64_t fraction = bits & 0x7FFFFF;
  // Subnormals are fraction * 2^-149; a normal value with exponent field e
  // is (fraction + 2^23) * 2^(e - 150), that is << (e - 1) in those units.
  const uint64_t m = exponent == 0 ? fraction : fraction | (uint64_t{1} << 23);
  const int shift = exponent == 0 ? 0 : static_cast<int>(exponent) - 1;
  if (m != 0) add_shifted(s.limbs, m, shift, ((bits >> 31) != 0) != take_away);
}

}  // namespace

void exact_sum_add(exact_sum& s, float value) { add_value(s, value, false); }

void exact_sum_remove(exact_sum& s, float value) { add_value(s, value, true); }

void exact_sum_combine(exact_sum& s, const exact_sum& other, bool subtract) {
  add_limbs(s.limbs, other.limbs, subtract);
  const int64_t sign = subtract ? -1 : 1;
  s.positive_infinities += sign * other.positive_infinities;
  s.negative_infinities += sign * other.negative_infinities;
}

exact_sum exact_sum_of_units(__int128 units, int e) {
  // Sign-extended to the limbs, then moved from units of 2^e to units of
  // 2^-149.
  exact_sum s;
  const uint64_t extension = units < 0 ? ~uint64_t{0} : 0;
  s.limbs[0] = static_cast<uint64_t>(units);
  s.limbs[1] = static_cast<uint64_t>(static_cast<unsigned __int128>(units) >> 64);
  for (size_t i = 2; i < LIMBS; ++i) s.limbs[i] = extension;
  s.limbs = shifted_left(s.limbs, e + 149);
  return s;
}

float exact_sum_mean(const exact_sum& s, int64_t count) {
  if (s.positive_infinities > 0 && s.negative_infinities > 0) return std::numeric_limits<float>::quiet_NaN();
  if (s.positive_infinities > 0) return std::numeric_limits<float>::infinity();
  if (s.negative_infinities > 0) return -std::numeric_limits<float>::infinity();
  const bool negative = (s.limbs[LIMBS - 1] >> 63) != 0;
  limbs magnitude{};
  add_limbs(magnitude, s.limbs, negative);  // 0 - s when negative
  const int length = bit_length(magnitude);
  if (length == 0) return 0.0f;
  // Scaled so that the quotient has at least 26 significant bits: 24 kept,
  // one to round on, and one more so that the count's own length never
  // leaves fewer.
  const int scale = std::max(0, 90 - length);
  limbs quotient = shifted_left(magnitude, scale);
  const bool inexact = divide(quotient, static_cast<uint64_t>(count)) != 0;
  // The mean is quotient * 2^(-149 - scale), plus what the remainder adds.
  // float32 keeps 24 significant bits, and no bit below 2^-149.
  const int shift = std::max(bit_length(quotient) - 24, scale);  // the bits below this are rounded off
  uint64_t kept = 0;
  for (int i = 0; i < 25 && shift + i < LIMBS * 64; ++i)
    if (bit_at(quotient, shift + i)) kept |= uint64_t{1} << i;
  const bool half = bit_at(quotient, shift - 1);
  const bool beyond_half = any_below(quotient, shift - 1) || inexact;
  if (half && (beyond_half || (kept & 1) != 0)) ++kept;
  const double mean = std::ldexp(static_cast<double>(kept), shift - 149 - scale);
  return static_cast<float>(negative ? -mean : mean);
}

float focal_mean_once_cell(const row_band& in, int64_t row, int64_t column, float nodata,
                           int64_t half_width) {
  const float centre = band_row(in, row)[column];
  if (!cell_is_valid(centre, nodata)) return nodata;
  const int64_t top = std::max<int64_t>(0, row - half_width);
  const int64_t bottom = std::min(in.grid_rows - 1, row + half_width);
  const int64_t left = std::max<int64_t>(0, column - half_width);
  const int64_t right = std::min(in.columns - 1, column + half_width);
  exact_sum sum;
  int64_t count = 0;
  for (int64_t i = top; i <= bottom; ++i) {
    const float* cells = band_row(in, i);
    for (int64_t j = left; j <= right; ++j) {
      if (!cell_is_valid(cells[j], nodata)) continue;
      exact_sum_add(sum, cells[j]);
      ++count;
    }
  }
  return exact_sum_mean(sum, count);
}

void focal_mean_once_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                          int64_t half_width) {
  for (int64_t r = row_begin; r < row_end; ++r)
    for (int64_t c = 0; c < in.columns; ++c)
      out[(r - row_begin) * in.columns + c] = focal_mean_once_cell(in, r, c, nodata, half_width);
}
