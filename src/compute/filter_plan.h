// How a run sums its windows, decided in one place from its configuration,
// the grid's width and the window: which ways of summing filter_band tries,
// and how a stream of the grid's rows is cut into bands and shared among
// threads. filter_band, the stream, the commands and the Python core all
// take it from here.
//
// Every way gives the bits of its rounding's definition, and each has a
// folder of its own whose header says why:
//   definition/     the sequential definition (focal_mean.h) and the mean
//                   rounded once (mean_once.h), cell by cell
//   direct/         the SIMD kernel's direct sums in the definition's order:
//                   every sequential window no other way takes
//   whole_numbers/  integer running sums, for windows whose values lie on a
//                   lattice of whole multiples of a power of two, where every
//                   rounded partial sum is exact
//   segments/       segmented sums, for wide windows of fractions: the
//                   definition's chain of roundings replayed in stretches
//                   that need no rounding
//   running_once/   the mean rounded once from running two-word sums
#pragma once

#include <cstdint>

#include "compute/direct/focal_mean_fast.h"

struct filter_plan {
  rounding_mode rounding;
  bool definition;     // the plain path: every cell from its definition
  bool whole_numbers;  // sequential: integer running sums are tried first
  bool segments;       // sequential: segmented sums are tried next
  bool running_once;   // once: running exact sums
  // Float lanes of the configured target's vectors, as Highway gives them;
  // 0 on the plain path or for a target this CPU cannot run.
  int lanes;
  // Rows per band of a stream of this grid: bands of about
  // STREAM_BAND_BYTES (small bands stay in the caches between the stages),
  // but at least STREAM_FEW_ROWS rows where those take at most
  // STREAM_FEW_ROWS_BYTES (the kernel sums blocks of several rows, and
  // every band costs a few rows of padding and counting). For the
  // sequential sums, at least twice the window's reach, four times where
  // the integer sums are tried, since a band that cannot take up the sums
  // of the band before sums its whole window height first; bands sized by
  // the reach take at most STREAM_REACH_BAND_BYTES (at large windows the
  // window's rows are most of the memory, and each band in flight adds to
  // them). Where the segmented sums are tried, bands take
  // STREAM_SEGMENT_BAND_BYTES where the window is that tall: their tables
  // span the band's window rows and are built again for each band, so
  // taller bands build them less often, but every row of a band is held in
  // the input ring beside the window's rows, and twice in the output ring.
  // The running exact sums carry from band to band and need no tall bands.
  int64_t band_rows;
};

constexpr int64_t STREAM_BAND_BYTES = 1 << 20;
constexpr int64_t STREAM_FEW_ROWS = 32;
constexpr int64_t STREAM_FEW_ROWS_BYTES = 64 << 20;
constexpr int64_t STREAM_KERNEL_BAND_REACHES = 2;
constexpr int64_t STREAM_INTEGER_SUMS_BAND_REACHES = 4;
constexpr int64_t STREAM_REACH_BAND_BYTES = 3 << 19;  // 1.5 MB
constexpr int64_t STREAM_SEGMENT_BAND_REACHES = 2;
constexpr int64_t STREAM_SEGMENT_BAND_BYTES = int64_t{3} << 20;

// The integer sums are tried from windows of this many cells (sides of 19)
// on: they cost about the same at any window size, while the kernel's cost
// grows with the window's area, and below it the kernel is faster even
// when every window qualifies.
constexpr int64_t INTEGER_SUMS_LEAST_CELLS = 300;

// The cells of a window of this reach, its side cut at 2^21 + 1 (a window
// that wide already outweighs any other cost).
int64_t window_area(int64_t half_width);

filter_plan plan_filter(const kernel_config& config, int64_t columns, int64_t half_width);

// Whether a stream with bands of `band_rows` rows (the plan's, or those
// rounded to a format's blocks) gives each band to all its threads, which
// take strips of columns and carry their sums from band to band, rather
// than bands to threads of their own, each of which would sum its window's
// rows again: where the integer sums are tried and the window is taller
// than a band (or bands are sized for the segmented sums), and where the
// running exact sums would otherwise sum more rows than a band holds.
bool plan_carries(const filter_plan& plan, int64_t half_width, int64_t band_rows);
