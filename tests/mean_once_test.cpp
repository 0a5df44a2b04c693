// The exact sum behind rounding="once", on sums whose float32 means are
// known: they must come out whatever the order the values are added in
// (python/tests/test_rounding.py holds whole grids to exact fractions).
#include "compute/mean_once.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

struct sum_case {
  const char* name;
  std::vector<float> values;
  float mean;
};

TEST(MeanOnce, GivesTheMeanRoundedOnceInAnyOrder) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float inf = std::numeric_limits<float>::infinity();
  const sum_case cases[] = {
      {"whole numbers", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 5},
      {"a tie goes to even", {1, 1 + 0x1p-23f}, 1},
      {"a tie goes up to even", {1 + 0x1p-23f, 1 + 0x1p-22f}, 1 + 0x1p-22f},
      {"cancellation", {1e30f, 1, -1e30f}, 1.0f / 3.0f},
      {"an exact zero is +0", {-0.0f, -0.0f, 2, -2}, 0.0f},
      {"half the smallest subnormal ties to 0", {tiny, 0}, 0.0f},
      {"a subnormal mean", {tiny, 0, 3 * tiny, 0}, tiny},
      {"the largest values",
       {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()},
       std::numeric_limits<float>::max()},
      {"negative", {-1, -2}, -1.5f},
      {"a remainder past a midpoint", {3 * 0x1p-55f, 3 * 0x1p-79f, tiny}, 0x1p-55f + 0x1p-78f},
      {"+inf", {inf, 1, -1e30f}, inf},
  };
  for (const sum_case& c : cases) {
    std::vector<float> values = c.values;
    std::sort(values.begin(), values.end(), [](float a, float b) { return bits_of(a) < bits_of(b); });
    do {
      exact_sum s;
      for (float v : values) exact_sum_add(s, v);
      EXPECT_EQ(bits_of(exact_sum_mean(s, static_cast<int64_t>(values.size()))), bits_of(c.mean)) << c.name;
    } while (values.size() <= 6 && std::next_permutation(values.begin(), values.end(), [](float a, float b) {
               return bits_of(a) < bits_of(b);
             }));
  }
}

TEST(MeanOnce, PlusAndMinusInfinityGiveNaN) {
  exact_sum s;
  exact_sum_add(s, std::numeric_limits<float>::infinity());
  exact_sum_add(s, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(exact_sum_mean(s, 2)));
}

}  // namespace
