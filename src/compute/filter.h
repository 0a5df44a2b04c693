// Filtering many output rows, reporting each as it becomes final.
#pragma once

#include <cstdint>
#include <mutex>

#include "compute/direct/focal_mean_fast.h"
#include "compute/filter_plan.h"
#include "compute/running_once/once_sums.h"
#include "compute/whole_numbers/lattice_mean.h"
#include "grid/grid_raster.h"

// Output rows the lattice path takes per pass when filtering `rows` rows:
// each pass sums the whole window height once and marks its direct cells in
// one byte each, so passes are a few megabytes of marks, cover two window
// heights when they can, and are of equal height.
int64_t filter_pass_rows(int64_t rows, int64_t columns, int64_t half_width);

// Filters output rows [row_begin, row_end) of a band into `out`
// ((row_end - row_begin) rows of in.columns cells), computed as `config`
// says; every configuration gives the same bits. With config.lattice, the
// windows whose values lie on a lattice of whole multiples of a power of two
// are summed from integer running sums, the rest by the kernel. `row_done`
// is called once per output row, in ascending order, on the calling thread,
// when the row is final (also for rows without columns). Returns false,
// having filtered nothing, only when the configured SIMD target is not
// available.
//
// The integer sums of each pass are carried to the next pass, and with a
// `carry` to later calls for the same grid (see filter_carry).
struct filter_carry;
bool filter_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                 int64_t half_width, const kernel_config& config, const row_done_fn& row_done,
                 filter_carry* carry = nullptr);

// filter_band over a whole raster into `out` (same shape as `in`).
bool filter_grid(const grid_raster& in, grid_raster& out, float nodata, int64_t half_width,
                 const kernel_config& config, const row_done_fn& row_done);

// Integer sums that filter_band calls for one grid hand on to later calls
// (lattice_mean.h): a call takes the free slot whose sums ended nearest
// before its first row, and keeps it to itself until it returns, so that
// calls on several threads at once (a stream's bands) each carry their own.
// Where threads take turns at the bands, each slot follows the bands of one
// thread; a call that finds no slot free sums afresh. One filter_carry
// serves one grid: sums of another grid would give wrong means.
constexpr int FILTER_CARRY_SLOTS = 8;
struct filter_carry {
  lattice_carry slots[FILTER_CARRY_SLOTS];
  std::mutex in_use[FILTER_CARRY_SLOTS];
  int64_t end_row[FILTER_CARRY_SLOTS] = {};  // where the last call given the slot ended; -1: never given
  // The running exact sums of rounding once: one carry, taken by the call
  // that finds it free (a band that does not start where its sums end sums
  // afresh).
  once_carry once;
  std::mutex once_in_use;
  filter_carry() {
    for (int64_t& e : end_row) e = -1;
  }
};

// The filter step of a streamed run (stream_rows in band_stream.h), the same
// for every command that streams: each band of rows is filtered by
// filter_band with the run's kernel configuration, on as many threads as
// the stream gives that band.
struct band_filter_step {
  float nodata;
  int64_t half_width;
  kernel_config kernel;  // its thread count is replaced by the band's
  // Integer sums carried from band to band of the run (may be null): one
  // for each grid that streams.
  filter_carry* carry;
};

// Filters output rows [row_begin, row_end) of `in` into `out` as `step`
// says, on `threads` threads. Returns false, having filtered nothing, when
// filter_band could not filter them.
bool filter_stream_band(const band_filter_step& step, const row_band& in, float* out, int64_t row_begin,
                        int64_t row_end, int threads);
