// The mean rounded once (compute/definition/mean_once.h) from running exact sums: the
// cost of a cell does not grow with the window.
//
// A band is summed in strips of columns, each in the fixed point of two
// 64-bit words that its values allow (compute/running_once/once_simd.cpp says why that
// is exact). A strip whose values span too many binades for two words is
// summed again in the 384-bit sums of mean_once.h, still running; both
// give the bits of the definition, which focal_mean_once_band computes
// cell by cell.
#pragma once

#include <cstdint>

#include "compute/column_strip.h"
#include "compute/definition/focal_mean.h"
#include "compute/direct/focal_mean_simd.h"

// Output rows [row_begin, row_end) of the band's grid into `out` ((row_end
// - row_begin) rows of in.columns cells), bit for bit what
// focal_mean_once_band gives. Up to `threads` threads share the work, in
// strips of columns. `target` names the SIMD target (a Highway target bit,
// for tests), 0 the best this CPU runs. Returns false, having written
// nothing, when the target cannot run here.
//
// With a `carry`, each strip keeps its column sums for a band that starts
// where this one ends, and takes up those a band ending at row_begin left
// (see once_strip_carry): a stream's bands then sum only the rows that
// enter. A carry serves one grid, one band at a time.
struct once_carry;
bool once_mean_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                    int64_t half_width, int threads = 1, int64_t target = 0, once_carry* carry = nullptr);

// The 384-bit running sums alone, over output columns [c_begin, c_end):
// for values of any span. Returns false, having written nothing, when its
// working memory cannot be had.
bool once_mean_wide(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                    int64_t half_width, int64_t c_begin, int64_t c_end);

// The column sums of one strip, kept for the next band of a stream: over
// the input rows [lo, hi), in the fixed point chosen for values below
// 2^top. A band that starts where they end takes them up when its first
// window holds exactly those rows but its last, and its own rows fit the
// fixed point; then it adds only the rows that enter. The sums are exact
// integers, so carried sums are the sums summing afresh would give.
struct once_strip_carry {
  kept_scratch sums;
  bool held = false;
  int64_t lo = 0, hi = 0;
  carried_strip strip;
  int top = 0;
};

constexpr int ONCE_CARRY_STRIPS = 64;
struct once_carry {
  once_strip_carry strips[ONCE_CARRY_STRIPS];
};
