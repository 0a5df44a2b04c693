// The mean rounded once: every valid cell becomes the exact (real) sum of
// the valid cells of its window divided by their count, rounded once to
// float32, to nearest with ties to even. It depends on no order of
// addition, so every path that computes it gives the same bits.
//
// Why it is exact: a finite float32 is an integer times a power of two
// from 2^-149 up, m * 2^(e - 149) with m < 2^24 and 0 <= e <= 253. In
// units of 2^-149 every cell is the integer m << e, under 2^277, and a sum
// of fewer than 2^63 of them lies under 2^340 in magnitude: a 384-bit
// two's-complement integer holds every such sum exactly, whatever the
// order. The quotient by the count is then taken in integers to 26 or more
// significant bits with the remainder kept as a sticky bit, which decides
// the one rounding to float32 exactly, subnormal results included.
//
// Validity is the sequential definition's: a cell is valid when it is
// strictly greater than the no-data value, and an empty cell is written as
// the no-data value. A window holding +infinity gives +infinity (-infinity
// is never valid, as no no-data value lies below it; were both in one
// window the mean would be NaN). A sum that is exactly zero gives +0.
#pragma once

#include <array>
#include <cstdint>

#include "compute/definition/focal_mean.h"

// An exact sum of float32 values, in units of 2^-149.
struct exact_sum {
  std::array<uint64_t, 6> limbs{};  // two's complement, least significant first
  int64_t positive_infinities = 0;
  int64_t negative_infinities = 0;
};

// Adds a float32 value to the sum (NaN must not be added).
void exact_sum_add(exact_sum& s, float value);

// Takes away a value added before.
void exact_sum_remove(exact_sum& s, float value);

// Adds (or with `subtract`, takes away) another sum.
void exact_sum_combine(exact_sum& s, const exact_sum& other, bool subtract);

// The finite sum units * 2^e, for e in [-149, 127] and a sum that a float32
// sum can reach (under 2^160 in magnitude).
exact_sum exact_sum_of_units(__int128 units, int e);

// The sum divided by `count` (at least 1), rounded once to float32.
float exact_sum_mean(const exact_sum& s, int64_t count);

// The mean rounded once of one cell, on a band as focal_mean_cell takes it.
float focal_mean_once_cell(const row_band& in, int64_t row, int64_t column, float nodata, int64_t half_width);

// focal_mean_once_cell applied to output rows [row_begin, row_end) of a
// band; `out` receives (row_end - row_begin) rows of `columns` cells.
void focal_mean_once_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                          int64_t half_width);
