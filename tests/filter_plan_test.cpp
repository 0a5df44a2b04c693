// The plan of a run: which ways of summing filter_band tries and how a
// stream bands the grid, for each configuration and window.
#include "compute/filter_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "compute/segments/segment_mean.h"

namespace {

// Builds a configuration on the SIMD path with integer sums on and segmented sums left automatic,
// so each case below names only what it changes from these defaults.
kernel_config with(rounding_mode rounding, kernel_path path = kernel_path::simd, bool lattice = true,
                   segment_use segments = segment_use::automatic) {
  kernel_config c;
  c.path = path;
  c.lattice = lattice;
  c.segments = segments;
  c.rounding = rounding;
  return c;
}

TEST(FilterPlan, ChoosesTheWaysOfSummingAndTheBands) {
  const rounding_mode seq = rounding_mode::sequential, once = rounding_mode::once;
  struct plan_case {
    const char* name;
    kernel_config config;
    int64_t half_width;
    bool definition, whole_numbers, segments, running_once;
    int64_t band_rows;  // for 8000 columns: 32 rows are 1 MB, 49 rows 1.5 MB, 98 rows 3 MB
    bool carried;
  };
  // A case's half width gives a window of 2 * half_width + 1 cells: half width 9 is the window of
  // 19 where the integer sums begin, and 500 is a window of 1001.
  const plan_case cases[] = {
      {"small window: the kernel alone", with(seq), 1, false, false, false, false, 32, false},
      {"from windows of 19: integer sums", with(seq), 9, false, true, false, false, 36, false},
      {"integer sums, window taller than a band", with(seq), 50, false, true, false, false, 49, true},
      {"integer sums off", with(seq, kernel_path::simd, false), 50, false, false, false, false, 49, false},
      {"wide window: segmented sums, bands of 3 MB", with(seq), 500, false, true, true, false, 98, true},
      {"segmented sums never", with(seq, kernel_path::simd, true, segment_use::never), 500, false, true,
       false, false, 49, true},
      {"segmented sums always", with(seq, kernel_path::simd, true, segment_use::always), 1, false, false,
       true, false, 32, false},
      {"plain path", with(seq, kernel_path::reference), 50, true, false, false, false, 49, false},
      {"once, small window", with(once), 1, false, false, false, true, 32, false},
      {"once, window taller than two bands", with(once), 16, false, false, false, true, 32, true},
      {"once, wide window: short bands carried", with(once), 500, false, false, false, true, 32, true},
      {"once on the plain path", with(once, kernel_path::reference), 500, true, false, false, false, 49,
       false},
  };
  for (const plan_case& c : cases) {
    // Every case is planned for 8000 columns, the width the band sizes in the comment on band_rows
    // assume.
    const filter_plan p = plan_filter(c.config, 8000, c.half_width);
    EXPECT_EQ(p.rounding, c.config.rounding) << c.name;
    EXPECT_EQ(p.definition, c.definition) << c.name;
    EXPECT_EQ(p.whole_numbers, c.whole_numbers) << c.name;
    EXPECT_EQ(p.segments, c.segments) << c.name;
    EXPECT_EQ(p.running_once, c.running_once) << c.name;
    EXPECT_EQ(p.band_rows, c.band_rows) << c.name;
    // plan_carries is asked with the plan's own band height, so its answer follows the band_rows
    // just checked.
    EXPECT_EQ(plan_carries(p, c.half_width, p.band_rows), c.carried) << c.name;
    // Only a plan that takes the definition has no lanes; every SIMD plan reports a positive lane
    // count.
    EXPECT_EQ(p.lanes > 0, !c.definition) << c.name;
  }
}

// The segmented sums start where the configured target's own lanes say, not
// this CPU's best: a run on narrower vectors starts them at narrower windows.
TEST(FilterPlan, SegmentsStartWhereTheTargetsLanesSay) {
  // Each target in kernel_targets() is planned in turn, so the threshold is checked against that
  // target's lane count and not against the widest target this CPU runs.
  for (int64_t target : kernel_targets()) {
    kernel_config c = with(rounding_mode::sequential);
    c.target = target;
    const int lanes = plan_filter(c, 8000, 1).lanes;
    ASSERT_GT(lanes, 0) << kernel_target_name(target);
    const int64_t side = segment_least_side(lanes);
    // Half width (side - 1) / 2 is the first to plan segmented sums and the one below it must not;
    // for a side of 21, that is half width 10 with segments and 9 without.
    EXPECT_FALSE(plan_filter(c, 8000, (side - 1) / 2 - 1).segments) << kernel_target_name(target);
    EXPECT_TRUE(plan_filter(c, 8000, (side - 1) / 2).segments) << kernel_target_name(target);
  }
  kernel_config missing = with(rounding_mode::sequential);
  missing.target = 3;  // two bits: no one target
  // A target value with two bits set gives no lanes and so no segmented sums, even at half width
  // 500, where a real target plans them.
  EXPECT_EQ(plan_filter(missing, 8000, 500).lanes, 0);
  EXPECT_FALSE(plan_filter(missing, 8000, 500).segments);
}

}  // namespace
