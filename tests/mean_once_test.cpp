// The exact sum behind rounding="once", on sums whose float32 means are
// known: they must come out whatever the order the values are added in
// (python/tests/test_rounding.py holds whole grids to exact fractions).
#include "compute/definition/mean_once.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "compute/direct/focal_mean_fast.h"
#include "compute/running_once/once_sums.h"
#include "test_grids.h"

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
      {"a negative mean below half the least subnormal is -0", {-tiny, 0, 0}, -0.0f},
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

// Grids whose windows take every way the running sums can go: the two-word
// fixed point, its exact decision near midpoints, the 384-bit sums for a
// span of binades two words cannot hold, infinities and empty cells.
struct once_grid {
  const char* name;
  int64_t rows, columns;
  float nodata;
  cell_fn cell;
};

float uniform(int64_t r, int64_t c, uint64_t salt) {
  return static_cast<float>(static_cast<double>(noise(r, c, salt) >> 11) * 0x1p-53);
}

std::vector<once_grid> once_grids() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  return {
      {"terrain with holes", 37, 83, -9999.0f,
       [](int64_t r, int64_t c) {
         if (noise(r, c, 1) % 20 == 0) return -9999.0f;
         return 3000.0f * uniform(r, c, 2) + static_cast<float>(r + c);
       }},
      {"NaN holes, negative values", 29, 41, -1e30f,
       [nan](int64_t r, int64_t c) {
         if (noise(r, c, 3) % 7 == 0) return nan;
         return uniform(r, c, 4) * 200.0f - 100.0f;
       }},
      // Sums of a few of these land on float32 midpoints.
      {"midpoints", 24, 31, -1.0f,
       [](int64_t r, int64_t c) { return 1.0f + static_cast<float>(noise(r, c, 5) % 5) * 0x1p-23f; }},
      // Windows of the whole row lie 2^-82 above the midpoint between 1 and
      // 1 + 2^-23 (and below the one between 1 + 2^-23 and 1 + 2^-22):
      // their double quotient is the midpoint itself, whose tie goes the
      // wrong way.
      {"just above a midpoint", 1, 16, -1.0f,
       [](int64_t, int64_t c) {
         const float pattern[] = {1 + 0x1p-22f, 1, 2, 0x1p-80f};
         return pattern[c % 4];
       }},
      {"just below a midpoint", 1, 16, -1.0f,
       [](int64_t, int64_t c) {
         const float pattern[] = {1 + 0x1p-21f, 1 + 0x1p-22f, 2, -0x1p-80f};
         return pattern[c % 4];
       }},
      {"cancellation across 1e30", 19, 23, -std::numeric_limits<float>::max(),
       [](int64_t r, int64_t c) {
         switch (noise(r, c, 7) % 4) {
           case 0:
             return 1e30f;
           case 1:
             return -1e30f;
           case 2:
             return (noise(r, c, 8) % 2 != 0) ? 1.0f : -1.0f;
           default:
             return uniform(r, c, 9);
         }
       }},
      {"a span of 250 binades", 17, 19, -inf,
       [](int64_t r, int64_t c) {
         const int k = static_cast<int>(noise(r, c, 10) % 250) - 125;
         const float sign = noise(r, c, 11) % 2 != 0 ? 1.0f : -1.0f;
         return sign * std::ldexp(1.0f + uniform(r, c, 12), k);
       }},
      {"subnormals beside normals", 16, 21, -inf,
       [](int64_t r, int64_t c) {
         const uint64_t n = noise(r, c, 13);
         const float tiny = std::numeric_limits<float>::denorm_min();
         return n % 3 == 0 ? static_cast<float>(n % 1000) * tiny : (n % 3 == 1 ? 0x1p-120f : -0.0f);
       }},
      {"subnormal means", 12, 14, -1.0f,
       [](int64_t r, int64_t c) {
         return static_cast<float>(noise(r, c, 14) % 7) * std::numeric_limits<float>::denorm_min();
       }},
      // Negative sums leave a low word just under its bound once whole
      // multiples are moved into the high one.
      {"negative subnormal means", 12, 14, -1.0f,
       [](int64_t r, int64_t c) {
         return -static_cast<float>(noise(r, c, 22) % 7) * std::numeric_limits<float>::denorm_min();
       }},
      {"infinities and zeros", 15, 18, -inf,
       [inf](int64_t r, int64_t c) {
         switch (noise(r, c, 15) % 9) {
           case 0:
             return inf;
           case 1:
             return -inf;
           case 2:
             return -0.0f;
           case 3:
             return 0.0f;
           default:
             return uniform(r, c, 16) * 8.0f;
         }
       }},
      {"every cell empty", 9, 11, 5.0f, [](int64_t, int64_t) { return 5.0f; }},
      // Later rows do not fit the fixed point of earlier ones: a carry
      // cannot be taken up.
      {"magnitudes growing down the rows", 40, 33, -1.0f,
       [](int64_t r, int64_t c) { return std::ldexp(1.0f + uniform(r, c, 19), static_cast<int>(r) * 3); }},
      {"a row of tiny fractions", 30, 35, -1.0f,
       [](int64_t r, int64_t c) {
         return r == 17 ? uniform(r, c, 20) * 1e-30f : 100.0f * uniform(r, c, 21);
       }},
      {"one row", 1, 57, -1.0f, [](int64_t r, int64_t c) { return uniform(r, c, 17) * 10.0f; }},
      {"one column", 53, 1, -1.0f, [](int64_t r, int64_t c) { return uniform(r, c, 18) * 10.0f; }},
  };
}

// Every grid, window (wider than the grid too), SIMD target and thread
// count, on bands that hold only the rows their windows reach: the bits of
// the definition cell by cell.
TEST(OnceSums, GiveTheDefinitionsBitsOnEveryPath) {
  const std::vector<int64_t> targets = kernel_targets();
  ASSERT_FALSE(targets.empty());
  for (const once_grid& g : once_grids()) {
    const cell_grid cells = make_grid(g.rows, g.columns, g.cell);
    const row_band whole{cells.cells.data(), 0, g.rows, g.columns, g.rows};
    for (int64_t half : {0, 1, 2, 4, 30}) {
      std::vector<float> expected(cells.cells.size());
      focal_mean_once_band(whole, expected.data(), 0, g.rows, g.nodata, half);
      // Output rows [a, b) from a band of the rows they reach.
      const int64_t a = g.rows / 3, b = g.rows - g.rows / 4;
      const int64_t first = std::max<int64_t>(0, a - half), last = std::min(g.rows, b + half);
      const row_band part{cells.cells.data() + first * g.columns, first, last - first, g.columns, g.rows};
      for (int64_t target : targets)
        for (int threads : {1, 2, 3}) {
          std::vector<float> got(cells.cells.size(), 12345.0f);
          ASSERT_TRUE(once_mean_band(whole, got.data(), 0, g.rows, g.nodata, half, threads, target));
          std::vector<float> got_part(static_cast<size_t>((b - a) * g.columns), 12345.0f);
          ASSERT_TRUE(once_mean_band(part, got_part.data(), a, b, g.nodata, half, threads, target));
          for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(bits_of(got[i]), bits_of(expected[i]))
                << g.name << ", reach " << half << ", " << kernel_target_name(target) << ", " << threads
                << " threads, cell " << i << ": " << got[i] << " against " << expected[i];
          }
          for (size_t i = 0; i < got_part.size(); ++i)
            ASSERT_EQ(bits_of(got_part[i]), bits_of(expected[static_cast<size_t>(a * g.columns) + i]))
                << g.name << " (rows " << a << " to " << b << "), reach " << half << ", "
                << kernel_target_name(target) << ", cell " << i;
        }
      // The 384-bit sums alone, over a middle stretch of columns.
      std::vector<float> wide(cells.cells.size(), 12345.0f);
      const int64_t c0 = g.columns / 4, c1 = g.columns - g.columns / 5;
      ASSERT_TRUE(once_mean_wide(whole, wide.data(), 0, g.rows, g.nodata, half, c0, c1));
      for (int64_t r = 0; r < g.rows; ++r)
        for (int64_t c = c0; c < c1; ++c) {
          const size_t i = static_cast<size_t>(r * g.columns + c);
          ASSERT_EQ(bits_of(wide[i]), bits_of(expected[i])) << g.name << ", wide, reach " << half;
        }
    }
  }
}

// A stream's bands one after another, each from a band of the rows it
// reaches, carrying the sums from band to band: the bits of the whole grid
// summed at once, whatever the bands' height against the window's.
TEST(OnceSums, CarriedFromBandToBandKeepTheBits) {
  for (const once_grid& g : once_grids()) {
    const cell_grid cells = make_grid(g.rows, g.columns, g.cell);
    const row_band whole{cells.cells.data(), 0, g.rows, g.columns, g.rows};
    for (int64_t half : {1, 4, 9}) {
      std::vector<float> expected(cells.cells.size());
      focal_mean_once_band(whole, expected.data(), 0, g.rows, g.nodata, half);
      for (int64_t band_rows : {1, 3, 8}) {
        once_carry carry;
        std::vector<float> got(cells.cells.size(), 12345.0f);
        for (int64_t a = 0; a < g.rows; a += band_rows) {
          const int64_t b = std::min(g.rows, a + band_rows);
          const int64_t first = std::max<int64_t>(0, a - half), last = std::min(g.rows, b + half);
          const row_band part{cells.cells.data() + first * g.columns, first, last - first, g.columns, g.rows};
          ASSERT_TRUE(once_mean_band(part, got.data() + a * g.columns, a, b, g.nodata, half, 2, 0, &carry));
        }
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(bits_of(got[i]), bits_of(expected[i]))
              << g.name << ", reach " << half << ", bands of " << band_rows << ", cell " << i;
      }
    }
  }
}

}  // namespace
