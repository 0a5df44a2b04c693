#include "compute/band_stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compute/thread_pool.h"
#include "grid/grid_file.h"

namespace {

using cell_buffer = std::unique_ptr<float[], free_deleter>;

// Windows of fewer cells than this are light to filter (sides up to 13).
constexpr int64_t LIGHT_WINDOW_CELLS = 200;

// Bands are filtered one at a time with every thread unless there are at
// least this many per filter thread: then each thread filters whole bands
// of its own, and no thread waits for another at the end of a band, while
// every thread still has bands to take most of the time.
constexpr int64_t BANDS_PER_FILTER_THREAD = 4;

cell_buffer allocate_cells(int64_t n) { return cell_buffer(cells_allocate(n)); }

// Output band k covers rows [out_begin(k), out_end(k)); its windows reach
// input rows [in_begin(k), in_end(k)).
struct band_geometry {
  stream_grid grid;
  int64_t band_rows;
  int64_t bands;

  int64_t out_begin(int64_t k) const { return k * band_rows; }
  int64_t out_end(int64_t k) const { return std::min(grid.rows, (k + 1) * band_rows); }
  int64_t in_begin(int64_t k) const { return std::max<int64_t>(0, out_begin(k) - grid.half_width); }
  int64_t in_end(int64_t k) const {
    // half_width may be near 2^30 and out_end near 2^31: no overflow in 64 bits.
    return std::min(grid.rows, out_end(k) + grid.half_width);
  }
  int64_t max_in_rows() const { return std::min(grid.rows, band_rows + 2 * grid.half_width); }
};

// One stream of a grid through memory. Its stages are the member functions
// below: a reader, filter workers, an ordered writer and the statistics.
// They share rings of band buffers and the bands' progress under one lock.
// Bands are read, taken for filtering and written in ascending order;
// filtering may finish them out of order, and `filtered` passes them on in
// order. Band k uses buffer k % depth of each ring; a stage touches a
// buffer only once the stage before it has finished with the band that
// last held it.
struct band_pipeline {
  const stream_io& io;
  const band_filter_fn& filter;
  const row_done_fn& row_done;
  const row_values_fn& row_values;
  band_geometry geo;
  int filter_threads;    // bands filtered at once
  int threads_per_band;  // threads each of them takes

  band_pipeline(const stream_io& io_, const band_filter_fn& filter_, const row_done_fn& row_done_,
                const row_values_fn& row_values_, const band_geometry& geo_, int filter_threads_,
                int threads_per_band_)
      : io(io_),
        filter(filter_),
        row_done(row_done_),
        row_values(row_values_),
        geo(geo_),
        filter_threads(filter_threads_),
        threads_per_band(threads_per_band_) {}

  int64_t cols = 0;
  int64_t depth = 0;  // buffers of each ring
  cell_buffer rings;
  int64_t in_cells = 0;
  int64_t out_cells = 0;

  std::mutex m;
  // Each waits for what lets it go on, so that a change wakes only the
  // threads it concerns: filter workers for a band loaded or an output
  // buffer drained; the reader, the writer and the statistics for a band
  // filtered. The calling thread, a filter worker too, waits for both: it
  // reports the rows of bands filtered.
  std::condition_variable to_filter;
  std::condition_variable filtered_more;
  bool started = false;       // the reader, writer and statistics are running
  bool cancelled = false;     // one of them could not be started: every stage stops
  int64_t loaded = 0;         // bands whose input rows are in memory
  int64_t taken = 0;          // bands handed to a filter worker
  int64_t filtering = 0;      // filter workers still running
  ordered_progress filtered;  // output rows final without a gap, band by band
  int64_t written = 0;        // bands handed to the output
  int64_t offered = 0;        // bands whose rows went to row_values
  bool read_failed = false;
  bool write_failed = false;  // the writer's own
  std::thread::id caller;     // the thread that reports rows
  int64_t rows_done = 0;      // rows reported to row_done, by the caller alone

  float* in_of(int64_t k) const { return rings.get() + (k % depth) * in_cells; }
  float* out_of(int64_t k) const { return rings.get() + depth * in_cells + (k % depth) * out_cells; }
  int64_t bands_filtered() const { return filtered.pieces_done(); }
  bool filtering_over() const { return filtering == 0; }

  bool allocate();
  stream_status run();
  void read_bands();
  void filter_bands();
  void write_bands();
  void count_bands();
  template <class Use>
  void drain_filtered(int64_t& progress, Use use);
  bool wait_for_start();
  void report_rows();

  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, pred);
  }
  template <class Update>
  void publish(std::condition_variable& cv, Update update) {
    {
      std::lock_guard<std::mutex> lock(m);
      update();
    }
    cv.notify_all();
  }
  // For a change any thread may wait on: a band filtered (the calling
  // thread reports its rows), a filter worker leaving, the start.
  template <class Update>
  void publish_to_all(Update update) {
    publish(to_filter, update);
    filtered_more.notify_all();
  }
};

// Rings of input and output buffers, one more than the filter threads:
// while they work on their bands, the reader fills the next one and the
// writer and the statistics drain an earlier one.
bool band_pipeline::allocate() {
  cols = geo.grid.columns;
  depth = filter_threads + 1;
  // Both rings in one block: at 4 MiB and more it is backed by huge pages,
  // which a buffer of its own would be only where it is that large itself
  // (bands of small windows are about 1 MB). Each buffer starts on a
  // 64-byte boundary.
  const auto aligned = [](int64_t cells) { return (cells + 15) / 16 * 16; };
  in_cells = aligned(geo.max_in_rows() * cols);
  out_cells = aligned(geo.band_rows * cols);
  if (in_cells + out_cells > std::numeric_limits<int64_t>::max() / depth) return false;
  rings = allocate_cells(depth * (in_cells + out_cells));
  return rings != nullptr;
}

// The stages on threads of their own wait until all of them run, so that
// none has moved a row when one cannot be started.
bool band_pipeline::wait_for_start() {
  std::unique_lock<std::mutex> lock(m);
  to_filter.wait(lock, [&] { return started || cancelled; });
  return !cancelled;
}

void band_pipeline::read_bands() {
  if (!wait_for_start()) return;
  for (int64_t k = 0; k < geo.bands; ++k) {
    // This buffer last held band k - depth, which must be filtered first.
    wait(filtered_more, [&] { return bands_filtered() > k - depth || filtering_over(); });
    {
      std::lock_guard<std::mutex> lock(m);
      if (bands_filtered() <= k - depth) return;  // filtering ended early
    }
    float* buf = in_of(k);
    const int64_t lo = geo.in_begin(k);
    int64_t first_new = lo;
    if (k > 0) {
      // Rows shared with the previous band are copied, never read twice,
      // so the file is read once, front to back.
      const int64_t prev_lo = geo.in_begin(k - 1);
      const int64_t prev_hi = geo.in_end(k - 1);
      std::memcpy(buf, in_of(k - 1) + (lo - prev_lo) * cols, static_cast<size_t>((prev_hi - lo) * cols) * 4);
      first_new = prev_hi;
    }
    const bool whole = io.read(buf + (first_new - lo) * cols, first_new, geo.in_end(k) - first_new);
    publish(to_filter, [&] {
      if (whole)
        loaded = k + 1;
      else
        read_failed = true;
    });
    if (!whole) return;
  }
}

// A filter worker takes the next band once its input is loaded and the
// output buffer it will fill has been written and its rows counted; it
// stops when every band is taken or the input ended before the next one.
// On the calling thread it also reports rows as their bands become final.
void band_pipeline::filter_bands() {
  const bool reports = std::this_thread::get_id() == caller;
  for (;;) {
    if (reports) report_rows();
    int64_t k;
    {
      std::unique_lock<std::mutex> lock(m);
      const auto can_take = [&] {
        return taken >= geo.bands || (loaded > taken && written > taken - depth && offered > taken - depth) ||
               (read_failed && loaded <= taken);
      };
      const auto has_rows = [&] { return filtered.front > rows_done; };
      to_filter.wait(lock, [&] { return cancelled || can_take() || (reports && has_rows()); });
      if (!can_take()) {
        if (cancelled) break;
        continue;  // rows to report first
      }
      if (taken >= geo.bands || loaded <= taken) break;
      k = taken++;
    }
    const int64_t lo = geo.in_begin(k);
    const row_band band{in_of(k), lo, geo.in_end(k) - lo, cols, geo.grid.rows};
    filter(band, out_of(k), geo.out_begin(k), geo.out_end(k), threads_per_band);
    publish_to_all([&] { filtered.report(k, geo.out_end(k)); });
  }
  publish_to_all([&] { --filtering; });
}

// The writer and the statistics both take the filtered bands in order,
// each on a thread of its own: their work cannot overlap within one
// thread, and the statistics' additions must run one after another.
template <class Use>
void band_pipeline::drain_filtered(int64_t& progress, Use use) {
  if (!wait_for_start()) return;
  for (int64_t k = 0;; ++k) {
    wait(filtered_more, [&] { return bands_filtered() > k || filtering_over(); });
    {
      std::lock_guard<std::mutex> lock(m);
      if (bands_filtered() <= k) return;  // filtering ended before this band
    }
    use(out_of(k), geo.out_begin(k), geo.out_end(k) - geo.out_begin(k));
    publish(to_filter, [&] { progress = k + 1; });
  }
}

void band_pipeline::write_bands() {
  drain_filtered(written, [&](const float* buf, int64_t first_row, int64_t rows) {
    // After a failed write the rest is not written, but every row is still
    // filtered and counted, as when the grid is written in one piece.
    if (!write_failed) write_failed = !io.write(buf, first_row, rows);
  });
}

void band_pipeline::count_bands() {
  drain_filtered(offered, [&](const float* buf, int64_t, int64_t rows) {
    for (int64_t r = 0; r < rows; ++r) row_values(buf + r * cols, cols);
  });
}

// Rows are reported in order as their bands become final.
void band_pipeline::report_rows() {
  int64_t until;
  {
    std::lock_guard<std::mutex> lock(m);
    until = filtered.front;
  }
  for (; rows_done < until; ++rows_done) row_done(rows_done);
}

stream_status band_pipeline::run() {
  filtered.reset(0, geo.grid.rows, geo.band_rows, depth);
  caller = std::this_thread::get_id();
  // Counted before any stage starts: the reader and the writer stop early
  // once no filter worker is left.
  filtering = filter_threads;

  std::thread reader, writer, counter;
  const bool all_started = start_thread(reader, [this] { read_bands(); }) == pool_status::ok &&
                           start_thread(writer, [this] { write_bands(); }) == pool_status::ok &&
                           start_thread(counter, [this] { count_bands(); }) == pool_status::ok;
  publish_to_all([&] {
    started = all_started;
    cancelled = !all_started;
  });
  // The filter workers are tasks of the shared pool, the first on this
  // thread: with no worker free, this thread filters every band.
  if (all_started) pool_run(filter_threads, filter_threads, [this](int64_t) { filter_bands(); });
  for (std::thread* t : {&reader, &writer, &counter})
    if (t->joinable()) t->join();
  if (!all_started) return stream_status::no_thread;
  report_rows();

  if (read_failed) return stream_status::read_short;
  if (write_failed) return stream_status::write_short;
  return stream_status::ok;
}

}  // namespace

int64_t stream_band_rows(int64_t columns, int64_t half_width) {
  constexpr int64_t BAND_BYTES = 1 << 20;
  constexpr int64_t FEW_ROWS = 32;
  constexpr int64_t FEW_ROWS_BYTES = 64 << 20;
  const int64_t row_bytes = std::max<int64_t>(1, 4 * columns);
  const int64_t by_size = BAND_BYTES / row_bytes;
  const int64_t few = std::min(FEW_ROWS, FEW_ROWS_BYTES / row_bytes);
  return std::max<int64_t>({1, by_size, few, (integer_sums_pay(half_width) ? 4 : 2) * half_width});
}

stream_outcome stream_rows(const stream_io& io, const stream_grid& grid, int64_t band_rows, int threads,
                           const band_filter_fn& filter, const row_done_fn& row_done,
                           const row_values_fn& row_values) {
  if (grid.rows == 0 || grid.columns == 0) {
    // No cells: nothing to read or write, but every row is still reported.
    for (int64_t r = 0; r < grid.rows; ++r) row_done(r);
    return {stream_status::ok, grid.rows};
  }
  band_rows = std::clamp<int64_t>(band_rows, 1, grid.rows);  // never more than the grid
  const band_geometry geo{grid, band_rows, (grid.rows + band_rows - 1) / band_rows};

  // Reading, writing and the statistics keep about one processor busy. A
  // small window costs less to filter than that, and a filter thread more
  // would only take turns with them: small windows leave them a processor.
  const int usable =
      window_area(grid.half_width) < LIGHT_WINDOW_CELLS ? std::max(1, threads - 1) : std::max(1, threads);
  const bool bands_in_parallel = geo.bands >= BANDS_PER_FILTER_THREAD * static_cast<int64_t>(usable);
  band_pipeline p(io, filter, row_done, row_values, geo, bands_in_parallel ? usable : 1,
                  bands_in_parallel ? 1 : usable);
  // The threads filtering will share work with are had before any row
  // moves, so that a thread the system will not give stops the stream
  // before it starts.
  if (usable > 1 && pool_start() != pool_status::ok) return {stream_status::no_thread, 0};
  if (!p.allocate()) return {stream_status::no_memory, 0};
  const stream_status status = p.run();
  return {status, p.rows_done};
}

stream_outcome stream_filter(FILE* in, FILE* out, const stream_grid& grid, int64_t band_rows, int threads,
                             const band_filter_fn& filter, const row_done_fn& row_done,
                             const row_values_fn& row_values) {
  const int64_t cols = grid.columns;
  const stream_io io{[&](float* cells, int64_t, int64_t rows) {
                       return grid_read_cells(in, cells, rows * cols) == rows * cols;
                     },
                     [&](const float* cells, int64_t, int64_t rows) {
                       return grid_write_cells(out, cells, rows * cols) == rows * cols;
                     }};
  return stream_rows(io, grid, band_rows, threads, filter, row_done, row_values);
}
