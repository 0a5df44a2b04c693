/*
 * Turns a kernel configuration, the grid's width and the window's reach into a filter_plan: which
 * ways of summing are tried and how many rows each stream band takes, and decides whether a
 * stream's threads share each band. The vector ways need a reference-free path with lanes;
 * window_area caps the side so its square stays far from overflow.
 */
#include "compute/filter_plan.h"

#include <algorithm>

#include "compute/segments/segment_mean.h"
#include "compute/simd_dispatch.h"

int64_t window_area(int64_t half_width) {
  const int64_t side = 2 * std::min<int64_t>(half_width, 1 << 20) + 1;
  return side * side;
}

filter_plan plan_filter(const kernel_config& config, int64_t columns, int64_t half_width) {
  filter_plan p{};
  p.rounding = config.rounding;
  p.definition = config.path == kernel_path::reference;
  // Zero lanes (a target this CPU cannot run) leaves every vector way off.
  p.lanes = p.definition ? 0 : simd_float_lanes(config.target);
  const bool vectors = !p.definition && p.lanes > 0;
  const bool sequential = config.rounding == rounding_mode::sequential;
  p.whole_numbers =
      vectors && sequential && config.lattice && window_area(half_width) >= INTEGER_SUMS_LEAST_CELLS;
  p.segments = vectors && sequential && segment_sums_wanted(config.segments, half_width, p.lanes);
  p.running_once = vectors && !sequential;

  // At least one byte, so zero columns never divide by zero.
  const int64_t row_bytes = std::max<int64_t>(1, 4 * columns);
  const int64_t by_size = STREAM_BAND_BYTES / row_bytes;
  const int64_t few = std::min(STREAM_FEW_ROWS, STREAM_FEW_ROWS_BYTES / row_bytes);
  const int64_t reaches = p.whole_numbers ? STREAM_INTEGER_SUMS_BAND_REACHES : STREAM_KERNEL_BAND_REACHES;
  // Example: half_width 100, 1000 columns, integer sums: row_bytes 4000, by_size 262, few 32,
  // by_reach min(400, 393) = 393, so band_rows is 393.
  const int64_t by_reach =
      p.running_once ? 0 : std::min(reaches * half_width, STREAM_REACH_BAND_BYTES / row_bytes);
  const int64_t by_tables =
      p.segments ? std::min(STREAM_SEGMENT_BAND_REACHES * half_width, STREAM_SEGMENT_BAND_BYTES / row_bytes)
                 : 0;
  p.band_rows = std::max<int64_t>({1, by_size, few, by_reach, by_tables});
  return p;
}

bool plan_carries(const filter_plan& plan, int64_t half_width, int64_t band_rows) {
  // Sharing pays when summing the window's 2 * half_width rows afresh would outweigh a band.
  if (plan.running_once) return 2 * half_width >= band_rows;
  return plan.whole_numbers && (half_width >= band_rows || plan.segments);
}
