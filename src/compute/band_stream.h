// Filtering a grid file as it streams through memory: the input is read in
// bands of rows, each band of output rows is filtered from the input rows its
// windows reach, and finished bands are written while the next ones are read
// and filtered. Memory grows with the window and the band, not the grid.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "compute/definition/focal_mean.h"
#include "compute/filter.h"

// Filters output rows [row_begin, row_end) of the band into `out` with up to
// `threads` threads. It is called on several threads at once, each time for
// a different band.
using band_filter_fn =
    std::function<void(const row_band& in, float* out, int64_t row_begin, int64_t row_end, int threads)>;

// Receives each finished output row, in ascending order.
using row_values_fn = std::function<void(const float* values, int64_t columns)>;

enum class stream_status {
  ok,
  read_short,   // the input ended before its last cell
  write_short,  // an output write failed; every row was still filtered
  no_memory,    // the band buffers could not be had
  no_thread,    // a thread could not be started; no row was read
};

struct stream_outcome {
  stream_status status;
  int64_t rows_done;  // output rows filtered (and reported to row_done)
};

struct stream_grid {
  int64_t rows;
  int64_t columns;
  int64_t half_width;
};

// Where the rows come from and go to. Rows are asked for and handed over
// strictly in order, each exactly once; read runs on a reader thread and
// write on a writer thread. Each returns false when it could not move all
// the rows (the input ended, the output failed).
struct stream_io {
  std::function<bool(float* cells, int64_t first_row, int64_t rows)> read;
  std::function<bool(const float* cells, int64_t first_row, int64_t rows)> write;
};

// How a stream cuts the grid into bands: rows per band (filter_plan's, or
// those rounded to a format's blocks) and whether every band goes to all
// the threads, which then carry sums from band to band (plan_carries).
struct band_layout {
  int64_t rows;
  bool carried;
};

// The bands a run of this plan streams with.
band_layout plan_band_layout(const filter_plan& plan, int64_t half_width);

// Reads the grid's rows through io.read, filters them band by band with
// `filter` and hands the output rows to io.write. Filtering uses `threads`
// threads (one fewer for windows of fewer than 200 cells, which are cheap
// next to reading, writing and the statistics): with enough bands each
// filters bands of its own, with few the bands go one at a time to
// `filter` with all of them, and so do they where `bands` says they carry
// sums. The filtering threads are the calling thread
// and workers of the shared pool (compute/thread_pool.h), so calls from
// several threads at once share the processors; each call adds three
// threads of its own, which read, write and count. row_done runs on the
// calling thread as bands become final; row_values runs on a thread of
// its own, beside the writer; both see rows in ascending order.
// After a failed write the remaining rows are still filtered and offered
// to row_values, but not written. When a thread cannot be started the
// outcome is no_thread, and no row has been read.
stream_outcome stream_rows(const stream_io& io, const stream_grid& grid, const band_layout& bands,
                           int threads, const band_filter_fn& filter, const row_done_fn& row_done,
                           const row_values_fn& row_values);

// stream_rows between grid files: `in` at its first cell, `out` at the
// position the first output cell goes to.
stream_outcome stream_filter(FILE* in, FILE* out, const stream_grid& grid, const band_layout& bands,
                             int threads, const band_filter_fn& filter, const row_done_fn& row_done,
                             const row_values_fn& row_values);
