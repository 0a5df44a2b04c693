#include "compute/filter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "compute/definition/mean_once.h"
#include "compute/direct/focal_mean_simd.h"
#include "compute/running_once/once_sums.h"
#include "compute/segments/segment_mean.h"
#include "compute/thread_pool.h"
#include "compute/whole_numbers/lattice_mean.h"

namespace {

// The bytes that mark a pass's direct cells stay within 16 MB; a pass
// covers at least two window heights when it can.
constexpr int64_t MARK_BYTES = 16 << 20;

// Each pass sums its whole window height before its first output row: a
// pass of at least this many rows (where its marks fit MARK_BYTES) pays
// that back at small windows too.
constexpr int64_t PASS_LEAST_ROWS = 256;

// Rows of a pass whose marked columns are gathered into spans together, and
// the widest gap between marked columns that one span bridges. Each kernel
// call pads and counts the window rows of its group again, over the
// columns its span reaches; that costs little next to summing the windows,
// so groups are short and spans tight.
constexpr int64_t MARK_GROUP_ROWS = 16;
constexpr int64_t MARK_GAP = 64;

// Fills the marked cells of output rows [a, b) (a lattice pass) with the
// kernel: for each group of rows, the spans of columns marked in any of its
// rows are computed into scratch memory and their marked cells copied. The
// groups are shared among config.threads threads, each computing its own on
// one thread: a group is too short to be shared again. A group whose scratch
// memory cannot be had is computed whole into the output, with the same
// bits as the cells the integer sums gave.
void fill_marked(const row_band& in, float* pass_out, const uint8_t* marks, int64_t a, int64_t b,
                 float nodata, int64_t half_width, const kernel_config& config) {
  const int64_t cols = in.columns;
  kernel_config one = config;
  one.threads = 1;
  // Groups of equal height, as many as a whole number of turns of the
  // threads needs, so that no thread waits long for another at the end.
  const int64_t threads = std::max(1, config.threads);
  const int64_t turns = (b - a + MARK_GROUP_ROWS * threads - 1) / (MARK_GROUP_ROWS * threads);
  const int64_t groups = std::min(b - a, turns * threads);
  pool_run(groups, config.threads, [&](int64_t g) {
    const int64_t r = a + (b - a) * g / groups;
    const int64_t end = a + (b - a) * (g + 1) / groups;
    thread_local kept_scratch kept_any, kept_cells;
    uint8_t* any = static_cast<uint8_t*>(kept_any.reserve(static_cast<size_t>(cols)));
    float* scratch =
        static_cast<float*>(kept_cells.reserve(static_cast<size_t>(MARK_GROUP_ROWS * cols) * sizeof(float)));
    if (any == nullptr || scratch == nullptr) {
      focal_mean_fast(in, pass_out + (r - a) * cols, r, end, nodata, half_width, one, nullptr);
      return;
    }
    std::memset(any, 0, static_cast<size_t>(cols));
    for (int64_t i = r; i < end; ++i) {
      const uint8_t* m = marks + (i - a) * cols;
      for (int64_t c = 0; c < cols; ++c) any[c] |= m[c];
    }
    for (int64_t c = 0; c < cols;) {
      const void* hit = std::memchr(any + c, 1, static_cast<size_t>(cols - c));
      if (hit == nullptr) break;
      const int64_t first = static_cast<const uint8_t*>(hit) - any;
      int64_t last = first + 1;  // one past the last marked column of the span
      while (const void* next =
                 std::memchr(any + last, 1, static_cast<size_t>(std::min(cols, last + MARK_GAP) - last)))
        last = static_cast<const uint8_t*>(next) - any + 1;
      focal_mean_fast(in, scratch, r, end, nodata, half_width, one, nullptr, column_span{first, last});
      for (int64_t i = r; i < end; ++i) {
        float* line = pass_out + (i - a) * cols;
        const float* direct = scratch + (i - r) * cols;
        const uint8_t* m = marks + (i - a) * cols;
        for (int64_t j = first; j < last; ++j)
          if (m[j]) line[j] = direct[j];
      }
      c = last;
    }
  });
}

}  // namespace

int64_t filter_pass_rows(int64_t rows, int64_t columns, int64_t half_width) {
  const int64_t wanted = std::max<int64_t>(PASS_LEAST_ROWS, 2 * (2 * half_width + 1));
  const int64_t most = std::max<int64_t>(1, std::min(wanted, MARK_BYTES / std::max<int64_t>(1, columns)));
  // Passes of equal height, so that no pass sums a whole window height for
  // a sliver of rows.
  const int64_t range = std::max<int64_t>(1, rows);
  const int64_t passes = (range + most - 1) / most;
  return (range + passes - 1) / passes;
}

bool filter_band(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                 int64_t half_width, const kernel_config& config, const row_done_fn& row_done,
                 filter_carry* carry) {
  if (kernel_chosen_target(config) < 0) return false;
  const filter_plan plan = plan_filter(config, in.columns, half_width);
  if (plan.rounding == rounding_mode::once) {
    if (plan.running_once) {
      std::unique_lock<std::mutex> lock;
      if (carry != nullptr) lock = std::unique_lock<std::mutex>(carry->once_in_use, std::try_to_lock);
      once_carry* sums = lock.owns_lock() ? &carry->once : nullptr;
      if (!once_mean_band(in, out, row_begin, row_end, nodata, half_width, config.threads, config.target,
                          sums))
        return false;
    } else {
      focal_mean_once_band(in, out, row_begin, row_end, nodata, half_width);
    }
    if (row_done)
      for (int64_t r = row_begin; r < row_end; ++r) row_done(r);
    return true;
  }
  const int64_t cols = in.columns;
  const int64_t chunk = filter_pass_rows(row_end - row_begin, cols, half_width);
  const bool lattice = plan.whole_numbers;
  const bool segments = plan.segments;
  thread_local kept_scratch kept_marks;
  uint8_t* marks = nullptr;
  if ((lattice || segments) && cols > 0 && row_begin < row_end)
    marks = static_cast<uint8_t*>(kept_marks.reserve(static_cast<size_t>(chunk * cols)));
  if (marks == nullptr)
    return focal_mean_fast(in, out, row_begin, row_end, nodata, half_width, config, row_done);

  // The sums go on from pass to pass: in a slot of the caller's carry when
  // one is free, else in one of this call's own.
  std::unique_lock<std::mutex> slot_lock;
  int slot = -1;
  if (lattice && carry != nullptr) {
    for (int i = 0; i < FILTER_CARRY_SLOTS; ++i) {
      std::unique_lock<std::mutex> lock(carry->in_use[i], std::try_to_lock);
      if (!lock.owns_lock()) continue;
      const int64_t end = carry->end_row[i];
      const auto distance = [&](int64_t e) { return e >= 0 && e <= row_begin ? row_begin - e : INT64_MAX; };
      if (slot < 0 || distance(end) < distance(carry->end_row[slot])) {
        slot = i;
        slot_lock = std::move(lock);
      }
    }
  }
  thread_local lattice_carry own_carry;
  lattice_carry* sums = slot >= 0 ? &carry->slots[slot] : &own_carry;
  if (sums == &own_carry)
    for (lattice_strip_carry& strip : own_carry.strips) strip.held = false;  // another grid's

  for (int64_t a = row_begin; a < row_end; a += chunk) {
    const int64_t b = std::min(row_end, a + chunk);
    float* pass_out = out + (a - row_begin) * cols;
    // Whole numbers first, then the segmented sums for what they left (or
    // for every cell), then the kernel for the rest.
    int64_t taken = 0;
    int64_t left = (b - a) * cols;
    if (lattice) {
      const lattice_counts n = lattice_mean_band(in, pass_out, marks, a, b, nodata, half_width,
                                                 config.threads, config.target, sums);
      taken = n.fast + n.empty;
      left = n.direct;
    } else {
      std::memset(marks, 1, static_cast<size_t>((b - a) * cols));
    }
    if (segments && left > 0) {
      const segment_counts n = segment_mean_band(in, pass_out, marks, a, b, nodata, half_width,
                                                 config.threads, config.segments, config.target);
      taken += n.fast;
      left = n.direct;
    }
    if (taken == 0) {
      // Nothing taken: the kernel takes the pass as it comes, and reports
      // its rows as they become final.
      focal_mean_fast(in, pass_out, a, b, nodata, half_width, config, row_done);
      continue;
    }
    if (left > 0) fill_marked(in, pass_out, marks, a, b, nodata, half_width, config);
    if (row_done)
      for (int64_t r = a; r < b; ++r) row_done(r);
  }
  if (slot >= 0) carry->end_row[slot] = row_end;
  return true;
}

bool filter_grid(const grid_raster& in, grid_raster& out, float nodata, int64_t half_width,
                 const kernel_config& config, const row_done_fn& row_done) {
  return filter_band(whole_band(in), out.cells.get(), 0, in.rows, nodata, half_width, config, row_done);
}

bool filter_stream_band(const band_filter_step& step, const row_band& in, float* out, int64_t row_begin,
                        int64_t row_end, int threads) {
  kernel_config band_kernel = step.kernel;
  band_kernel.threads = threads;
  return filter_band(in, out, row_begin, row_end, step.nodata, step.half_width, band_kernel, nullptr,
                     step.carry);
}
