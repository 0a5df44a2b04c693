// Exact focal means of large windows of non-negative values, summed in
// stretches that integer arithmetic proves exact.
//
// Why it is exact. A window's sum is the chain s <- fl(s + x) over its valid
// cells in the defined order. While s lies in the binade [2^e, 2^(e+1)),
// every float there is a whole multiple of u = 2^(e-23): s = m * u with m in
// [2^23, 2^24), and m is s's significand (its mantissa bits with the leading
// one). For x >= 0 let r(x) be x / u rounded to the nearest whole number.
// When x / u is not exactly halfway between two whole numbers and
// m + r(x) <= 2^24 - 1, the exact s + x lies below u * (2^24 - 1/2), inside
// the binade, where floats are spaced u apart; its nearest float is
// u * (m + r(x)), so fl(s + x) = u * (m + r(x)). The sum never falls, so
// over a stretch of such cells whose r add up to at most 2^24 - 1 - m every
// partial sum stays in the binade, and the chain ends at u * (m + the sum of
// their r), which is the float whose bits are s's bits plus that sum. A
// cell halfway at the level (its rounding would go to the even neighbour
// and so depend on m) or with r(x) >= 2^23 gets the value STOP = 2^23, more
// than any stretch may add, so a stretch holding it is never taken whole.
//
// How it is used. For each level e kept, prefix sums of r over aligned
// blocks of 8 cells of each row, and prefix sums down the rows of each
// output column's window row sums (each saturated at STOP, which keeps
// differences over up to 511 rows or blocks exact in 32 bits, wrapping
// included). A window's chain then jumps over whole window rows, and within
// a row over whole blocks, as far as the level allows (a binary search on
// the prefix sums), and adds the cells of the block where it stops one by
// one in float, exactly as the definition does; that also takes the sum
// into the next binade or past a halfway cell. Below the lowest level kept,
// from the window's first cell, it adds in float too. The sum never falls,
// so a chain meets the levels in ascending order: a strip holds the tables
// of one level at a time, and all its windows' chains go on as far as that
// level takes them before the next level's tables are built, so the tables
// take a level's memory, not every level's.
//
// Invalid cells add nothing (r = 0), as do +0 and -0. A band with a valid
// negative or non-finite value is left to the direct sums, as is a window
// whose sum leaves the levels kept or that costs more float additions than
// its budget.
#pragma once

#include <cstdint>

#include "compute/definition/focal_mean.h"

struct segment_counts {
  int64_t fast;    // cells computed here, empty centres included
  int64_t direct;  // cells left marked for the direct sums
};

// How often the segmented sums are tried.
enum class segment_use {
  automatic,  // windows from segment_least_side on, where they pay
  always,     // every window, every band that allows them (for tests and benchmarks)
  never,
};

// The narrowest window side automatic use tries where the direct sums add
// `lanes` cells at once (16 with AVX-512, 8 with AVX2, 4 with 128-bit
// vectors): below it the direct sums are faster. Their cost grows with the
// window's area over the lanes, the segmented sums' slowly with the window,
// so fewer lanes start the segmented sums at narrower windows.
int64_t segment_least_side(int lanes);

// Whether `use` tries the segmented sums at windows of this reach, beside
// direct sums of `lanes` lanes (the fewest lanes, and so the narrowest
// side, by default).
bool segment_sums_wanted(segment_use use, int64_t half_width, int lanes = 4);

// For output rows [row_begin, row_end) of `in` (the band holds every input
// row their windows reach): computes each cell whose byte in `marks` is 1
// that these sums can take, writes it to `out` and clears its byte; the
// other cells keep byte 1 and their output untouched, for the direct sums.
// `out` and `marks` hold (row_end - row_begin) rows of in.columns cells.
// Threads (up to `threads`) take strips of columns. Whether the window is
// wide enough is the caller's choice (segment_sums_wanted); with
// segment_use::automatic a window leaves to the direct sums after a share
// of their cost in single additions, and a strip whose first rows mostly
// fall back to the direct sums leaves the rest to them too. The tables are
// built on the vectors of SIMD target `target` (0: the best this CPU runs);
// every target gives the same tables.
segment_counts segment_mean_band(const row_band& in, float* out, uint8_t* marks, int64_t row_begin,
                                 int64_t row_end, float nodata, int64_t half_width, int threads,
                                 segment_use use, int64_t target);
