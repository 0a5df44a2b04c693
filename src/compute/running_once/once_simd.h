// Inside the running exact sums of rounding once: the vectorised work on one
// strip of columns. The public entry is compute/running_once/once_sums.h; only it uses
// this header.
#pragma once

#include <cstdint>

#include "compute/definition/focal_mean.h"
#include "compute/direct/focal_mean_simd.h"
#include "compute/running_once/once_sums.h"

// Output columns [c_begin, c_end) of rows [row_begin, row_end).
struct once_strip_job {
  row_band in;
  float* out;  // row row_begin first, in.columns cells a row
  int64_t row_begin;
  int64_t row_end;
  float nodata;
  int64_t half_width;
  int64_t c_begin;
  int64_t c_end;
  simd_scratch* scratch;
  once_strip_carry* carry;  // may be null: the window rows are summed afresh
};

enum class once_strip_status {
  done,
  // Some valid cell is not a whole number of the fixed-point unit chosen
  // for the strip (its values span too many binades for two words): the
  // strip's output is incomplete and must be computed another way.
  too_wide,
  no_memory,  // nothing was written
};

using once_strip_fn = once_strip_status (*)(const once_strip_job& job);

// The strip function of one SIMD target (0: the best this CPU runs), or null
// when this build has no code for it or this CPU cannot run it.
once_strip_fn once_strip_for(int64_t target);

// The fixed point a strip sums in: every valid finite cell is a whole
// number of 2^e, split into a high and a low word of `low_bits` bits. The
// window of `window_cells` cells and the largest magnitude below
// 2^`top` decide them.
struct once_fixed_point {
  bool fits;  // false: no two-word fixed point holds such windows
  int e;
  int low_bits;
};
once_fixed_point once_fixed_point_for(int64_t window_cells, int top);
