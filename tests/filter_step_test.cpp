// The filter step both commands stream with: a band of rows, as the stream
// hands it over, gives the definition's bits whatever threads the band gets,
// on the kernel's windows and on the integer sums' windows; and a band the
// kernel cannot filter is reported, not passed on half done.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "compute/definition/focal_mean.h"
#include "compute/filter.h"
#include "synth/synth_grid.h"

namespace {

struct step_case {
  const char* name;
  int64_t half_width;
  bool integer;  // whole numbers: the integer sums take most windows
};

// A band in the middle of a grid, holding exactly the rows its windows reach.
struct middle_band {
  int64_t first = 0;  // first output row
  int64_t last = 0;   // one past the last output row
  row_band band{};
};

middle_band band_of(const grid_raster& g, int64_t first, int64_t last, int64_t half_width) {
  const int64_t top = first - half_width;
  const int64_t bottom = last + half_width;
  return middle_band{first, last, row_band{raster_row(g, top), top, bottom - top, g.columns, g.rows}};
}

TEST(FilterStep, GivesTheDefinitionsBitsOnAnyThreads) {
  const step_case cases[] = {
      {"kernel, window 3", 1, false},
      {"kernel, window 7", 3, true},
      {"integer sums, window 37", 18, true},
      {"direct sums, window 37", 18, false},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(c.name);
    synth_options o;
    o.rows = 4 * c.half_width + 40;
    o.columns = 45;
    o.seed = 5;
    o.holes = 0.3;
    o.integer = c.integer;
    grid_header h;
    grid_raster g;
    ASSERT_TRUE(synth_grid(o, h, g));
    const middle_band m = band_of(g, c.half_width + 3, o.rows - c.half_width - 5, c.half_width);
    const size_t cells = static_cast<size_t>((m.last - m.first) * o.columns);

    std::vector<float> expected(cells);
    focal_mean_band(m.band, expected.data(), m.first, m.last, o.nodata, c.half_width);
    // The run's own thread count must not matter: the band's replaces it.
    kernel_config run;
    run.threads = 5;
    const band_filter_step step{o.nodata, c.half_width, run, nullptr};
    for (int threads : {1, 2, 3, 7}) {
      std::vector<float> out(cells);
      ASSERT_TRUE(filter_stream_band(step, m.band, out.data(), m.first, m.last, threads)) << threads;
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), cells * sizeof(float)), 0) << threads << " threads";
    }
  }
}

TEST(FilterStep, ABandTheKernelCannotFilterIsReported) {
  // A target this CPU does not run: the configuration then cannot filter.
  kernel_config run;
  for (int64_t target : {int64_t{HWY_SVE}, int64_t{HWY_NEON}, int64_t{HWY_AVX3_DL}}) {
    run.target = target;
    if (kernel_chosen_target(run) < 0) break;
  }
  if (kernel_chosen_target(run) >= 0) GTEST_SKIP() << "this CPU runs every target tried";

  synth_options o;
  o.rows = 12;
  o.columns = 9;
  grid_header h;
  grid_raster g;
  ASSERT_TRUE(synth_grid(o, h, g));
  const band_filter_step step{o.nodata, 1, run, nullptr};
  const float UNTOUCHED = 12345.0f;
  std::vector<float> out(static_cast<size_t>(o.rows * o.columns), UNTOUCHED);
  EXPECT_FALSE(filter_stream_band(step, whole_band(g), out.data(), 0, o.rows, 2));
  for (float v : out) ASSERT_EQ(v, UNTOUCHED) << "nothing is filtered";
}

}  // namespace
