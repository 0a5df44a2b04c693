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
};

// One stream of a grid through memory. Its stages are the member functions
// below: a reader, filter workers, an ordered writer and the statistics.
// They share a ring of input rows, a ring of output bands and the bands'
// progress under one lock. Bands are read, taken for filtering and written
// in ascending order; filtering may finish them out of order, and
// `filtered` passes them on in order.
//
// The input ring holds each row once: a band's rows follow the rows it
// shares with the band before, so the ring holds the window's rows and the
// rows of the bands in flight, never a copy of the rows bands share. A
// band's rows must lie in one piece for the filter; when the next band
// does not fit before the ring's end, the rows it shares with the band
// before are moved to the ring's start and its own rows follow them. The
// reader writes rows only where no band still in use lies, waiting for the
// filter that has them when they do.
//
// Band k uses slot k % depth of the output ring (and of in_at); a stage
// touches a slot only once the stage before it has finished with the band
// that last held it.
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
  int64_t depth = 0;           // bands in flight: slots of the output ring
  cell_buffer rings;           // the input ring, then the output ring
  int64_t ring_rows = 0;       // rows of the input ring
  int64_t out_cells = 0;       // cells of an output slot
  int64_t ring_first = 0;      // grid row at the input ring's first row (reader's own)
  std::vector<int64_t> in_at;  // per slot: ring row of its band's first input row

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

  float* ring_row(int64_t at) const { return rings.get() + at * cols; }
  float* out_of(int64_t k) const { return rings.get() + aligned(ring_rows * cols) + (k % depth) * out_cells; }
  int64_t in_rows(int64_t k) const { return geo.in_end(k) - geo.in_begin(k); }
  static int64_t aligned(int64_t cells) { return (cells + 15) / 16 * 16; }  // 64-byte boundaries
  int64_t bands_filtered() const { return filtered.pieces_done(); }
  bool filtering_over() const { return filtering == 0; }

  bool allocate();
  stream_status run();
  void read_bands();
  bool load_band(int64_t k);
  int64_t free_until(int64_t at, int64_t end) const;
  bool wait_for_room(int64_t at, int64_t& end);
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

// The input ring holds the rows of the bands in flight, one more than the
// filter threads (while they work on their bands, the reader fills the
// next one), and a little room more; the output ring one band for each.
bool band_pipeline::allocate() {
  cols = geo.grid.columns;
  depth = filter_threads + 1;
  in_at.assign(static_cast<size_t>(depth), 0);
  const int64_t reach_rows = 2 * geo.grid.half_width;
  const int64_t in_flight = reach_rows + depth * geo.band_rows;
  // With room for no more than those rows, the reader waits at each move to
  // the ring's start for the oldest band in flight; a band of room more
  // lets it read on. Where the reach is shorter than a band, the reach for
  // each filter thread is room enough for most moves, and keeps the ring
  // no larger than a buffer per band in flight holding its band and reach.
  const int64_t room = std::min(geo.band_rows, filter_threads * reach_rows);
  ring_rows = std::min(geo.grid.rows, in_flight + room);
  // Both rings in one block: at 4 MiB and more it is backed by huge pages,
  // which a ring of its own would be only where it is that large itself.
  const int64_t limit = std::numeric_limits<int64_t>::max() / 2;
  if (ring_rows > limit / cols || geo.band_rows > limit / cols / depth) return false;
  out_cells = aligned(geo.band_rows * cols);
  rings = allocate_cells(aligned(ring_rows * cols) + depth * out_cells);
  return rings != nullptr;
}

// The stages on threads of their own wait until all of them run, so that
// none has moved a row when one cannot be started.
bool band_pipeline::wait_for_start() {
  std::unique_lock<std::mutex> lock(m);
  to_filter.wait(lock, [&] { return started || cancelled; });
  return !cancelled;
}

// Where ring rows [at, end) may be written now: up to the first band still
// in use (loaded, not yet final) that lies there.
int64_t band_pipeline::free_until(int64_t at, int64_t end) const {
  for (int64_t j = bands_filtered(); j < loaded; ++j) {
    const int64_t first = in_at[static_cast<size_t>(j % depth)];
    const int64_t last = first + in_rows(j);
    if (last <= at || first >= end) continue;
    if (first <= at) return at;
    end = first;
  }
  return end;
}

// Waits until some of ring rows [at, end) may be written and cuts `end`
// to them; false when filtering ended, so that they never will be.
bool band_pipeline::wait_for_room(int64_t at, int64_t& end) {
  std::unique_lock<std::mutex> lock(m);
  filtered_more.wait(lock, [&] { return free_until(at, end) > at || filtering_over(); });
  end = free_until(at, end);
  return end > at;
}

// Puts band k's input rows in one piece in the ring: the rows it shares
// with band k - 1 are there already (moved to the ring's start when the
// band would not fit before its end), the others are read after them.
bool band_pipeline::load_band(int64_t k) {
  const int64_t lo = geo.in_begin(k);
  const int64_t hi = geo.in_end(k);
  int64_t first_new = lo;
  if (k == 0) {
    ring_first = lo;
  } else {
    first_new = geo.in_end(k - 1);
    if (hi - ring_first > ring_rows) {
      const int64_t kept = first_new - lo;
      for (int64_t done = 0; done < kept;) {
        int64_t end = kept;
        if (!wait_for_room(done, end)) return false;
        // The rows may overlap their new place only once band k - 1, which
        // holds them, is final: then no other band reads them.
        std::memmove(ring_row(done), ring_row(lo - ring_first + done),
                     static_cast<size_t>((end - done) * cols) * 4);
        done = end;
      }
      ring_first = lo;
    }
  }
  // Rows are read into the room there is as it becomes free: most of a
  // band is read while the band before the move is still filtered.
  for (int64_t row = first_new; row < hi;) {
    int64_t end = hi - ring_first;
    if (!wait_for_room(row - ring_first, end)) return false;
    const int64_t rows = end - (row - ring_first);
    if (!io.read(ring_row(row - ring_first), row, rows)) {
      publish(to_filter, [&] { read_failed = true; });
      return false;
    }
    row += rows;
  }
  publish(to_filter, [&] {
    in_at[static_cast<size_t>(k % depth)] = lo - ring_first;
    loaded = k + 1;
  });
  return true;
}

void band_pipeline::read_bands() {
  if (!wait_for_start()) return;
  for (int64_t k = 0; k < geo.bands; ++k) {
    // Slot k % depth last held band k - depth, which must be final first.
    wait(filtered_more, [&] { return bands_filtered() > k - depth || filtering_over(); });
    {
      std::lock_guard<std::mutex> lock(m);
      if (bands_filtered() <= k - depth) return;  // filtering ended early
    }
    if (!load_band(k)) return;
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
    const float* cells;
    {
      std::lock_guard<std::mutex> lock(m);
      cells = ring_row(in_at[static_cast<size_t>(k % depth)]);
    }
    const row_band band{cells, lo, in_rows(k), cols, geo.grid.rows};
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

band_layout plan_band_layout(const filter_plan& plan, int64_t half_width) {
  return {plan.band_rows, plan_carries(plan, half_width, plan.band_rows)};
}

stream_outcome stream_rows(const stream_io& io, const stream_grid& grid, const band_layout& bands,
                           int threads, const band_filter_fn& filter, const row_done_fn& row_done,
                           const row_values_fn& row_values) {
  if (grid.rows == 0 || grid.columns == 0) {
    // No cells: nothing to read or write, but every row is still reported.
    for (int64_t r = 0; r < grid.rows; ++r) row_done(r);
    return {stream_status::ok, grid.rows};
  }
  const int64_t band_rows = std::clamp<int64_t>(bands.rows, 1, grid.rows);  // never more than the grid
  const band_geometry geo{grid, band_rows, (grid.rows + band_rows - 1) / band_rows};

  // Reading, writing and the statistics keep about one processor busy. A
  // small window costs less to filter than that, and a filter thread more
  // would only take turns with them: small windows leave them a processor.
  int usable =
      window_area(grid.half_width) < LIGHT_WINDOW_CELLS ? std::max(1, threads - 1) : std::max(1, threads);
  // The threads filtering will share work with are had before any row
  // moves, so that a thread the system will not give stops the stream
  // before it starts. More filter threads than the pool's workers and this
  // one would only hold bands in memory that no thread filters yet.
  if (usable > 1) {
    if (pool_start() != pool_status::ok) return {stream_status::no_thread, 0};
    usable = std::min(usable, pool_workers() + 1);
  }
  // Bands that carry sums go to all the threads, which take strips of
  // columns: bands on threads of their own would mostly sum their window
  // rows again.
  const bool carried = bands.carried;
  const bool bands_in_parallel =
      geo.bands >= BANDS_PER_FILTER_THREAD * static_cast<int64_t>(usable) && !carried;
  band_pipeline p(io, filter, row_done, row_values, geo, bands_in_parallel ? usable : 1,
                  bands_in_parallel ? 1 : usable);
  if (!p.allocate()) return {stream_status::no_memory, 0};
  const stream_status status = p.run();
  return {status, p.rows_done};
}

stream_outcome stream_filter(FILE* in, FILE* out, const stream_grid& grid, const band_layout& bands,
                             int threads, const band_filter_fn& filter, const row_done_fn& row_done,
                             const row_values_fn& row_values) {
  const int64_t cols = grid.columns;
  const stream_io io{[&](float* cells, int64_t, int64_t rows) {
                       return grid_read_cells(in, cells, rows * cols) == rows * cols;
                     },
                     [&](const float* cells, int64_t, int64_t rows) {
                       return grid_write_cells(out, cells, rows * cols) == rows * cols;
                     }};
  return stream_rows(io, grid, bands, threads, filter, row_done, row_values);
}
