// The columns a strip of output columns works over, for the running sums
// that take a band in strips (the integer sums, rounding once): each output
// column's window sums the column sums of `width` positions, which run from
// `half` columns left of the strip to `half` right of it, zero where they
// lie off the grid. A window reaching past an edge of the grid by more than
// the grid holds no more cells, so the reach is cut to the grid, across
// columns and across rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "compute/definition/focal_mean.h"

struct column_strip {
  int64_t half;         // the reach across columns, cut to the grid
  int64_t half_r;       // the reach across rows, cut to the grid
  int64_t width;        // the window's side across columns: 2 * half + 1
  int64_t reach_begin;  // the grid columns the strip's windows reach
  int64_t reach_end;
  int64_t reached;    // reach_end - reach_begin
  int64_t outputs;    // the strip's output columns
  int64_t positions;  // outputs + width: window i sums positions [i, i + width)
  int64_t lead;       // the position of column reach_begin
};

inline column_strip column_strip_of(const row_band& in, int64_t half_width, int64_t c_begin, int64_t c_end) {
  column_strip s;
  s.half = std::min(half_width, in.columns - 1);
  s.half_r = std::min(half_width, in.grid_rows - 1);
  s.width = 2 * s.half + 1;
  s.reach_begin = std::max<int64_t>(0, c_begin - s.half);
  s.reach_end = std::min(in.columns, c_end + s.half);
  s.reached = s.reach_end - s.reach_begin;
  s.outputs = c_end - c_begin;
  s.positions = s.outputs + s.width;
  s.lead = s.reach_begin - (c_begin - s.half);
  return s;
}

// What a strip's sums carried from band to band were summed for: its
// output columns, the window and the grid. A band takes them up only for
// the same; nodata is compared by its bits, so that a NaN nodata matches.
struct carried_strip {
  int64_t c_begin = 0, c_end = 0;
  int64_t half_width = 0;
  int64_t grid_rows = 0, columns = 0;
  float nodata = 0;
};

inline bool same_carried_strip(const carried_strip& a, const carried_strip& b) {
  return a.c_begin == b.c_begin && a.c_end == b.c_end && a.half_width == b.half_width &&
         a.grid_rows == b.grid_rows && a.columns == b.columns &&
         std::memcmp(&a.nodata, &b.nodata, sizeof(float)) == 0;
}
