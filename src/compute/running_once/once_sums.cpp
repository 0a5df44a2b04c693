#include "compute/running_once/once_sums.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "compute/column_strip.h"
#include "compute/definition/mean_once.h"
#include "compute/running_once/once_simd.h"
#include "compute/thread_pool.h"
#include "grid/grid_header.h"

namespace {

// A strip sums, besides its own columns, the reach on either side of them,
// but only as it enters and leaves the window rows (a few operations a
// cell, against the whole work of an output cell): strips of at least
// this many reaches share a window 1001 wide between two threads on a grid
// 8000 wide, and the columns added keep strips of small windows wide
// enough that a thread's share outweighs handing it out.
constexpr int64_t STRIP_REACHES = 2;
constexpr int64_t STRIP_LEAST_COLUMNS = 64;

// The definition cell by cell over some columns: what is left when not even
// the wide sums' memory can be had.
void direct_columns(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                    int64_t half_width, int64_t c_begin, int64_t c_end) {
  for (int64_t r = row_begin; r < row_end; ++r)
    for (int64_t c = c_begin; c < c_end; ++c)
      out[(r - row_begin) * in.columns + c] = focal_mean_once_cell(in, r, c, nodata, half_width);
}

}  // namespace

bool once_mean_wide(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                    int64_t half_width, int64_t c_begin, int64_t c_end) {
  const int64_t columns = in.columns;
  if (row_begin >= row_end || c_begin >= c_end) return true;
  const column_strip g = column_strip_of(in, half_width, c_begin, c_end);
  const int64_t half_r = g.half_r, width = g.width, reach_begin = g.reach_begin, reach_end = g.reach_end;
  const int64_t outputs = g.outputs, positions = g.positions;
  // Column sums and counts per position, zero off the grid.
  std::unique_ptr<exact_sum[]> sums(new (std::nothrow) exact_sum[static_cast<size_t>(positions)]);
  std::unique_ptr<int64_t[]> counts(new (std::nothrow) int64_t[static_cast<size_t>(positions)]());
  if (!sums || !counts) return false;
  const int64_t lead = g.lead;
  const auto slide = [&](int64_t row, bool take_away) {
    const float* line = band_row(in, row);
    for (int64_t c = reach_begin; c < reach_end; ++c) {
      if (!cell_is_valid(line[c], nodata)) continue;
      const size_t at = static_cast<size_t>(c - reach_begin + lead);
      if (take_away) {
        exact_sum_remove(sums[at], line[c]);
        --counts[at];
      } else {
        exact_sum_add(sums[at], line[c]);
        ++counts[at];
      }
    }
  };
  const int64_t first_row = std::max<int64_t>(0, row_begin - half_r);
  const int64_t start_hi = std::min(in.grid_rows, row_begin + half_r);
  for (int64_t r = first_row; r < start_hi; ++r) slide(r, false);
  for (int64_t r = row_begin; r < row_end; ++r) {
    if (r + half_r < in.grid_rows) slide(r + half_r, false);
    if (r > row_begin && r - half_r - 1 >= 0) slide(r - half_r - 1, true);
    exact_sum window;
    int64_t count = 0;
    for (int64_t k = 0; k < width; ++k) {
      exact_sum_combine(window, sums[static_cast<size_t>(k)], false);
      count += counts[static_cast<size_t>(k)];
    }
    const float* centre = band_row(in, r);
    float* line = out + (r - row_begin) * columns;
    for (int64_t i = 0;; ++i) {
      const int64_t c = c_begin + i;
      line[c] = cell_is_valid(centre[c], nodata) ? exact_sum_mean(window, count) : nodata;
      if (i + 1 == outputs) break;
      exact_sum_combine(window, sums[static_cast<size_t>(i + width)], false);
      exact_sum_combine(window, sums[static_cast<size_t>(i)], true);
      count += counts[static_cast<size_t>(i + width)] - counts[static_cast<size_t>(i)];
    }
  }
  return true;
}

bool once_mean_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                    int64_t half_width, int threads, int64_t target, once_carry* carry) {
  const once_strip_fn strip_fn = once_strip_for(target);
  if (strip_fn == nullptr) return false;
  if (in.columns == 0 || row_begin >= row_end) return true;
  const int64_t least_strip = STRIP_REACHES * std::min(half_width, in.columns) + STRIP_LEAST_COLUMNS;
  const int64_t strips = std::clamp<int64_t>(in.columns / least_strip, 1, std::max(1, threads));
  // Threads that cannot be started leave their strips to the threads there
  // are, which give the same bits.
  pool_run(strips, threads, [&](int64_t s) {
    const int64_t c_begin = in.columns * s / strips;
    const int64_t c_end = in.columns * (s + 1) / strips;
    thread_local kept_scratch scratch;
    once_strip_carry* kept = carry != nullptr && s < ONCE_CARRY_STRIPS ? &carry->strips[s] : nullptr;
    const once_strip_job job{in,         out,     row_begin, row_end,    nodata,
                             half_width, c_begin, c_end,     &scratch.s, kept};
    if (strip_fn(job) == once_strip_status::done) return;
    if (!once_mean_wide(in, out, row_begin, row_end, nodata, half_width, c_begin, c_end))
      direct_columns(in, out, row_begin, row_end, nodata, half_width, c_begin, c_end);
  });
  return true;
}
