// The valid values of a row gathered in order, on vectors: the first step
// of a row's statistics (band_statistics.cpp).
#pragma once

#include <cstdint>

// Room past n that gather_valid may write to: a vector's worth of lanes.
inline constexpr int64_t GATHER_SLACK = 64;

// Copies the values that are not NaN and, read as doubles, differ from
// `unless` (NaN: none does) to `out`, in order; returns how many. `out`
// holds n + GATHER_SLACK values: whole vectors are stored, so values past
// the count may change. `target` is a SIMD target (0: the best this CPU
// runs, as everywhere); returns -1 when it is not available.
int64_t gather_valid(const float* values, int64_t n, double unless, float* out, int64_t target = 0);
int64_t gather_valid(const double* values, int64_t n, double unless, double* out, int64_t target = 0);
