// The statistics, differential: values offered a row at a time, with
// blocks reduced on vectors (each SIMD target), against the same values
// offered one by one, in order: every running figure equal to the bit.
//
// Input: a power of two for whole-number values, the no-data value,
// whether the first value puts the running sum just below a power of two,
// the count of values, where rows split; then the values.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compute/simd_dispatch.h"
#include "compute/stats.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void same_running(const stats_accumulator& expected, const stats_accumulator& got, int64_t target) {
  const bool same = same_bits(expected.count, got.count) && same_bits(expected.sum, got.sum) &&
                    same_bits(expected.sum_squares, got.sum_squares) &&
                    same_bits(expected.minimum, got.minimum) && same_bits(expected.maximum, got.maximum);
  if (!same)
    std::fprintf(stderr, "target %lld: count %a sum %a squares %a min %a max %a, not %a %a %a %a %a\n",
                 static_cast<long long>(target), got.count, got.sum, got.sum_squares, got.minimum,
                 got.maximum, expected.count, expected.sum, expected.sum_squares, expected.minimum,
                 expected.maximum);
  FUZZ_CHECK(same, "the vector blocks differ from the sums in order");
  const grid_stats a = stats_finish(expected), b = stats_finish(got);
  FUZZ_CHECK(std::memcmp(&a, &b, sizeof a) == 0, "the finished statistics differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return -1;
  fuzz_input in{data, size};
  const int exponent = static_cast<int>(in.byte() % 254) - 149;
  const uint8_t nodata_choice = in.byte();
  const float nodata = (nodata_choice & 1) != 0 ? -9999.0f : fuzz_value(in, exponent);
  const uint8_t start = in.byte();
  const int64_t n = in.u16() % 16384;
  const uint16_t split = in.u16();

  std::vector<float> values(static_cast<size_t>(n));
  for (float& v : values) v = fuzz_value(in, exponent);
  // A first value of 2^k less a few units of 2^(k - 1 - m): the running sum
  // then crosses 2^k, where its unit doubles, within the next values.
  if (n > 0 && (start & 1) != 0)
    values[0] =
        std::ldexp(1.0f, (start >> 1) % 100 - 20) - std::ldexp(1.0f, (start >> 1) % 100 - 21 - (split % 24));

  stats_accumulator expected{};
  stats_reset(expected, nodata);
  for (const float v : values) stats_add(expected, static_cast<double>(v));

  std::vector<int64_t> targets{0, -1};
  for (int64_t bits = simd_available_targets(); bits != 0; bits &= bits - 1) targets.push_back(bits & -bits);
  const int64_t row = 1 + split % std::max<int64_t>(1, n);
  for (const int64_t target : targets) {
    stats_accumulator got{};
    stats_reset(got, nodata);
    for (int64_t i = 0; i < n; i += row)
      stats_add_row_on(got, values.data() + i, std::min(row, n - i), target);
    same_running(expected, got, target);
  }
  return 0;
}
