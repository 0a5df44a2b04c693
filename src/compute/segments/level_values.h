// Inside the segmented sums: a row's values at one level, on vectors.
// The public entry is compute/segments/segment_mean.h; only it uses this header.
#pragma once

#include <cstdint>

// The largest value a cell takes at a level; a stretch adds at most one less.
constexpr uint32_t LEVEL_STOP = uint32_t{1} << 23;

// r(x) at level e for each of the n cells of `cells` into `r`: 0 for a cell
// that is not valid (not above nodata), and for a valid one (finite, not
// negative, as the caller has checked) x / 2^(e-23) rounded to the nearest
// whole number, or LEVEL_STOP when that quotient is exactly halfway between
// two whole numbers or the rounded value reaches LEVEL_STOP.
using level_values_fn = void (*)(const float* cells, int64_t n, float nodata, int e, uint32_t* r);

// The function of one SIMD target (0: the best this CPU runs), or null when
// this build has no code for it or this CPU cannot run it.
level_values_fn level_values_for(int64_t target);

// The same for one cell, without vectors: the definition the vectors keep.
uint32_t level_value(float x, int e);
