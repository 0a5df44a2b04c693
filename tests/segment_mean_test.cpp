// The segmented exact sums against the definition, bit for bit, on grids
// built to sit at each condition the jumps rely on: halfway cells, sums that
// reach the top of a binade exactly, subnormals, signed zeros, values over
// many binades, and cells that must keep the path away.
#include "compute/segments/segment_mean.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "compute/filter.h"
#include "compute/segments/level_values.h"
#include "synth/synth_grid.h"
#include "test_grids.h"

namespace {

constexpr float ND = -9999.0f;
const float INF = std::numeric_limits<float>::infinity();
const float NAN_CELL = std::numeric_limits<float>::quiet_NaN();

// A full 24-bit significand scaled into [0, scale).
float fraction(int64_t r, int64_t c, uint64_t salt, float scale) {
  return static_cast<float>((noise(r, c, salt) >> 40) | 1) * (scale / 16777216.0f);
}

bool hole(int64_t r, int64_t c, uint64_t one_in) { return noise(r, c, 77) % one_in == 0; }

using grid = cell_grid;

row_band band_of(const grid& g) { return row_band{g.cells.data(), 0, g.rows, g.columns, g.rows}; }

std::vector<float> reference(const grid& g, float nodata, int64_t half_width) {
  std::vector<float> out(g.cells.size());
  focal_mean_band(band_of(g), out.data(), 0, g.rows, nodata, half_width);
  return out;
}

// The first cell whose bits differ, as text, or "" when none does.
std::string first_difference(const grid& g, const std::vector<float>& got, const std::vector<float>& want) {
  for (size_t k = 0; k < got.size(); ++k)
    if (std::memcmp(&got[k], &want[k], 4) != 0)
      return "cell (" + std::to_string(k / g.columns) + ", " + std::to_string(k % g.columns) + "): got " +
             std::to_string(got[k]) + ", want " + std::to_string(want[k]);
  return "";
}

// Whether the path takes most cells, none, or either (where strips of
// columns decide on their own cells).
enum class expect { takes, declines, either };

struct segment_case {
  const char* name;
  int64_t rows, columns;
  cell_fn cell;
  std::vector<int64_t> half_widths;
  expect path;
  float nodata = ND;
};

// Every case: the path alone on every cell (what it leaves goes to the
// definition), and filter_band with the path forced, on 1 and 3 threads.
void check(const segment_case& t) {
  const grid g = make_grid(t.rows, t.columns, t.cell);
  for (int64_t h : t.half_widths) {
    const std::string where = std::string(t.name) + ", half width " + std::to_string(h);
    const std::vector<float> want = reference(g, t.nodata, h);
    for (const int64_t target : kernel_targets())
      for (int threads : {1, 3}) {
        std::vector<float> got(g.cells.size(), NAN_CELL);
        std::vector<uint8_t> marks(g.cells.size(), 1);
        const segment_counts n = segment_mean_band(band_of(g), got.data(), marks.data(), 0, g.rows, t.nodata,
                                                   h, threads, segment_use::always, target);
        ASSERT_EQ(n.fast + n.direct, static_cast<int64_t>(g.cells.size())) << where;
        int64_t marked = 0;
        for (size_t k = 0; k < got.size(); ++k) {
          marked += marks[k];
          if (marks[k]) got[k] = want[k];  // left to the direct sums
        }
        ASSERT_EQ(marked, n.direct) << where;
        if (t.path == expect::takes) {
          EXPECT_GT(n.fast, static_cast<int64_t>(g.cells.size()) / 2) << where;
        } else if (t.path == expect::declines) {
          EXPECT_EQ(n.fast, 0) << where;
        }
        ASSERT_EQ(first_difference(g, got, want), "")
            << where << ", " << threads << " threads, " << kernel_target_name(target);

        kernel_config config;
        config.threads = threads;
        config.lattice = false;
        config.segments = segment_use::always;
        std::vector<float> filtered(g.cells.size());
        ASSERT_TRUE(filter_band(band_of(g), filtered.data(), 0, g.rows, t.nodata, h, config, nullptr));
        ASSERT_EQ(first_difference(g, filtered, want), "") << where << ", filter_band on " << threads;
      }
  }
}

// Rows 0..6 of ones (the window of (7, 31) at half width 31 sums them to
// 441, in the binade [256, 512) where u = 2^-15), then a row of 16 fours
// and `tail` from column 16: with tail {3.5, 3.5} the row takes the sum to
// exactly 512, the top of the binade; with {3.5, 3.5, 2^-15} one unit past
// it, where the float sum rounds back to 512.
cell_fn ones_then(std::vector<float> tail) {
  return [tail](int64_t r, int64_t c) {
    if (c == 63) return ND;
    if (r < 7) return 1.0f;
    if (c < 16) return 4.0f;
    const size_t k = static_cast<size_t>(c - 16);
    return k < tail.size() ? tail[k] : 0.0f;
  };
}

TEST(SegmentMean, SameBitsAsTheDefinition) {
  const float sub = std::numeric_limits<float>::denorm_min();
  // clang-format off
  const segment_case cases[] = {
      {"fractional terrain 0..3000, 5 % empty", 40, 53,
       [](int64_t r, int64_t c) { return hole(r, c, 20) ? ND : fraction(r, c, 1, 3000.0f); }, {1, 4, 15, 40},
       expect::takes},
      {"wide rows: windows over many blocks", 9, 300,
       [](int64_t r, int64_t c) { return fraction(r, c, 2, 100.0f); }, {70, 149}, expect::takes},
      // Halves and whole numbers are halfway at some level: every such
      // cell must stop the jump that would hold it.
      {"halves 0..3000", 30, 41, [](int64_t r, int64_t c) { return (noise(r, c, 3) % 6001) * 0.5f; }, {2, 12, 30},
       expect::takes},
      {"eighths mixed with large cells: sums land on powers of two", 30, 41,
       [](int64_t r, int64_t c) {
         return noise(r, c, 4) % 7 == 0 ? 4096.0f : static_cast<float>(noise(r, c, 5) % 8) * 0.125f;
       }, {1, 3, 9, 25}, expect::takes},
      {"a row that ends its binade exactly", 8, 64, ones_then({3.5f, 3.5f}), {31}, expect::takes},
      {"a row one unit past its binade", 8, 64, ones_then({3.5f, 3.5f, std::ldexp(1.0f, -15)}), {31},
       expect::takes},
      // A run of ones: each window row's sum reaches the top of its binade
      // exactly, at the end of a block or of a row.
      {"ones", 20, 64, [](int64_t, int64_t) { return 1.0f; }, {3, 7, 8, 31}, expect::takes},
      {"powers of two from 2^-20 to 2^20", 25, 37,
       [](int64_t r, int64_t c) { return std::ldexp(1.0f, static_cast<int>(noise(r, c, 6) % 41) - 20); },
       {2, 10, 24}, expect::takes},
      {"full significands over 40 binades", 25, 37,
       [](int64_t r, int64_t c) {
         return std::ldexp(fraction(r, c, 7, 1.0f), static_cast<int>(noise(r, c, 8) % 41) - 20);
       }, {2, 10, 24}, expect::takes},
      // Sums that never reach a normal binade are left to the direct sums.
      {"subnormals only", 17, 23, [&](int64_t r, int64_t c) { return sub * static_cast<float>(noise(r, c, 9) % 5000); },
       {1, 5, 11}, expect::declines},
      {"subnormals beside the smallest normals", 17, 23,
       [&](int64_t r, int64_t c) {
         return noise(r, c, 10) % 3 == 0 ? std::numeric_limits<float>::min() * 1.5f : sub * 777.0f;
       }, {1, 5, 11}, expect::takes},
      {"zeros of both signs among fractions", 20, 30,
       [](int64_t r, int64_t c) {
         const uint64_t k = noise(r, c, 11) % 4;
         return k == 0 ? -0.0f : k == 1 ? 0.0f : fraction(r, c, 12, 10.0f);
       }, {1, 6}, expect::takes},
      {"sums near the largest float", 9, 11,
       [](int64_t r, int64_t c) { return std::numeric_limits<float>::max() / static_cast<float>(10 + noise(r, c, 13) % 40); },
       {1}, expect::takes},
      {"sums beyond the largest float: infinity", 9, 11,
       [](int64_t r, int64_t c) { return std::numeric_limits<float>::max() / static_cast<float>(2 + noise(r, c, 13) % 40); },
       {1, 4}, expect::either},
      {"no-data NaN: every cell empty", 7, 9, [](int64_t r, int64_t c) { return fraction(r, c, 14, 5.0f); }, {2},
       expect::declines, NAN_CELL},
      {"NaN cells and cells below the no-data value", 20, 30,
       [](int64_t r, int64_t c) {
         const uint64_t k = noise(r, c, 15) % 10;
         return k == 0 ? NAN_CELL : k == 1 ? -20000.0f : fraction(r, c, 16, 50.0f);
       }, {1, 5, 14}, expect::takes},
      {"no-data value 0: only positive cells count", 20, 30,
       [](int64_t r, int64_t c) { return noise(r, c, 17) % 3 == 0 ? 0.0f : fraction(r, c, 18, 9.0f); },
       {3, 9}, expect::takes, 0.0f},
      // Cells the path cannot take: a negative valid cell breaks the rising
      // sum, an infinite one every level.
      {"signed cells", 20, 30, [](int64_t r, int64_t c) { return fraction(r, c, 19, 100.0f) - 20.0f; }, {2, 9},
       expect::declines},
      {"an infinite cell", 20, 30, [](int64_t r, int64_t c) { return r == 7 && c == 3 ? INF : fraction(r, c, 20, 9.0f); },
       {2, 9}, expect::either},
  };
  // clang-format on
  for (const segment_case& t : cases) check(t);
}

// A window taller than one probe of the row sums may span (511 rows), on the
// synthetic terrain the benchmarks use.
TEST(SegmentMean, WindowsTallerThanOneProbe) {
  synth_options o;
  o.rows = 700;
  o.columns = 6;
  o.seed = 3;
  o.scale = 3000.0f;
  o.holes = 0.2;
  grid g{o.rows, o.columns, std::vector<float>(static_cast<size_t>(o.rows * o.columns))};
  for (int64_t r = 0; r < o.rows; ++r) synth_row(o, r, g.cells.data() + r * o.columns);
  check({"terrain 700 x 6",
         o.rows,
         o.columns,
         [&](int64_t r, int64_t c) { return g.cells[static_cast<size_t>(r * o.columns + c)]; },
         {300, 650},
         expect::takes,
         o.nodata});
}

// Automatic use keeps small windows on the direct sums and takes large ones,
// from narrower windows where the direct sums have fewer lanes.
TEST(SegmentMean, AutomaticUseStartsAtItsLeastSide) {
  int64_t wider = INT64_MAX;
  for (int lanes : {16, 8, 4}) {
    const int64_t side = segment_least_side(lanes);
    ASSERT_EQ(side % 2, 1) << lanes;
    EXPECT_LT(side, wider) << lanes;
    wider = side;
    const int64_t reach = (side - 1) / 2;
    EXPECT_FALSE(segment_sums_wanted(segment_use::automatic, reach - 1, lanes)) << lanes;
    EXPECT_TRUE(segment_sums_wanted(segment_use::automatic, reach, lanes)) << lanes;
    EXPECT_FALSE(segment_sums_wanted(segment_use::never, reach, lanes)) << lanes;
  }
  EXPECT_TRUE(segment_sums_wanted(segment_use::always, 1));
}

}  // namespace

// Every target's vectors give each cell the value the one-cell definition
// gives, at every level: exact halves and values just beside them, the
// ends of the shifts (a quotient of 2^23 and more, below a half),
// subnormals, zeros of both signs and cells that are not valid. Rows of
// odd lengths take the vectors' tails too.
TEST(SegmentMean, LevelValuesOfEveryTargetKeepTheDefinition) {
  const float sub = std::numeric_limits<float>::denorm_min();
  std::vector<float> cells = {0.0f,
                              -0.0f,
                              1.0f,
                              1.5f,
                              2.5f,
                              3.0f,
                              0.75f,
                              1e-30f,
                              sub,
                              3 * sub,
                              1e30f,
                              std::numeric_limits<float>::max(),
                              std::nextafter(1.5f, 2.0f),
                              std::nextafter(2.5f, 0.0f),
                              -5.0f,
                              NAN_CELL,
                              ND,
                              4096.0f,
                              8388607.5f};
  for (int k = 0; k < 200; ++k)
    cells.push_back(std::ldexp(static_cast<float>(noise(k, 7, 9) % 100000), -(k % 60)));
  const int levels[] = {-126, -120, -100, -20, -1, 0, 1, 5, 12, 23, 24, 40, 100, 127};
  for (const int64_t target : kernel_targets()) {
    const level_values_fn values = level_values_for(target);
    ASSERT_NE(values, nullptr) << kernel_target_name(target);
    for (const int e : levels)
      for (const size_t n : {cells.size(), cells.size() - 5, size_t{3}}) {
        std::vector<uint32_t> got(n, 12345u);
        values(cells.data(), static_cast<int64_t>(n), ND, e, got.data());
        for (size_t j = 0; j < n; ++j) {
          const uint32_t want = cell_is_valid(cells[j], ND) ? level_value(cells[j], e) : 0;
          ASSERT_EQ(got[j], want) << kernel_target_name(target) << ", level " << e << ", cell " << cells[j];
        }
      }
  }
}
