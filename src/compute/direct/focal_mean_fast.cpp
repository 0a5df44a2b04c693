#include "compute/direct/focal_mean_fast.h"

#include <hwy/targets.h>
#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "compute/direct/focal_mean_simd.h"
#include "compute/thread_pool.h"

namespace {

// Rows a thread takes at a time. Small bands keep the rows becoming final
// close to ascending order (so the statistics and the dots follow the
// computation) and share the work evenly; a band starts by padding its
// window rows again, which costs little next to summing 8 or more rows.
int64_t band_rows_for(int64_t rows, int threads) {
  const int64_t share = rows / (4 * static_cast<int64_t>(threads));
  return std::clamp<int64_t>((share + 7) / 8 * 8, 8, 64);
}

using rows_done_hook = void (*)(void* context, int64_t row_end);

// Output rows [row_begin, row_end) into `out` (row row_begin first) with
// `kernel`, or with the definition when there is no kernel or its scratch
// memory cannot be had: the definition needs none and gives the same bits.
// Each thread keeps its scratch from call to call: a streaming caller
// filters many small bands, and fresh scratch for each would be paid again
// in page faults every time.
void compute_rows(simd_rows_fn kernel, const row_band& in, float* out, int64_t row_begin, int64_t row_end,
                  float nodata, int64_t half_width, const column_span& span, rows_done_hook hook,
                  void* context) {
  if (kernel != nullptr) {
    thread_local kept_scratch scratch;
    const simd_rows_job job{in,         out,      row_begin,  row_end, nodata, half_width,
                            span.begin, span.end, &scratch.s, hook,    context};
    if (kernel(job)) return;
  }
  for (int64_t r = row_begin; r < row_end; ++r) {
    focal_mean_band(in, out + (r - row_begin) * in.columns, r, r + 1, nodata, half_width);
    if (hook != nullptr) hook(context, r + 1);
  }
}

// One thread: rows become final in order, so each report passes them on.
struct in_order_rows {
  const row_done_fn* row_done;
  int64_t next;
};

void pass_on_rows(void* context, int64_t row_end) {
  auto* p = static_cast<in_order_rows*>(context);
  for (; p->next < row_end; ++p->next) (*p->row_done)(p->next);
}

// Several threads: the pool's tasks are bands of rows; each records how far
// its band is final, and the calling thread passes rows on in order as it
// goes.
struct threaded_run {
  simd_rows_fn kernel;
  const row_band* in;
  float* out;
  int64_t row_begin;
  int64_t row_end;
  float nodata;
  int64_t half_width;
  column_span span;
  int64_t band_rows;
  const row_done_fn* row_done;
  std::thread::id caller;
  std::mutex lock;
  ordered_progress progress;  // rows final without a gap
  int64_t passed = 0;         // rows passed on to row_done, by the caller alone

  // Passes on the rows final so far; on the calling thread only.
  void pass_on() {
    int64_t until;
    {
      std::lock_guard<std::mutex> guard(lock);
      until = progress.front;
    }
    for (; passed < until; ++passed) (*row_done)(passed);
  }
};

struct band_report {
  threaded_run* run;
  int64_t band;
};

void record_band_progress(void* context, int64_t row_end) {
  auto* b = static_cast<band_report*>(context);
  threaded_run& run = *b->run;
  {
    std::lock_guard<std::mutex> guard(run.lock);
    run.progress.report(b->band, row_end);
  }
  if (std::this_thread::get_id() == run.caller) run.pass_on();
}

void compute_band(threaded_run& run, int64_t band) {
  const int64_t first = run.row_begin + band * run.band_rows;
  const int64_t last = std::min(run.row_end, first + run.band_rows);
  band_report report{&run, band};
  compute_rows(run.kernel, *run.in, run.out + (first - run.row_begin) * run.in->columns, first, last,
               run.nodata, run.half_width, run.span, run.row_done ? record_band_progress : nullptr, &report);
}

void compute_threaded(threaded_run& run, int threads) {
  const int64_t bands = (run.row_end - run.row_begin + run.band_rows - 1) / run.band_rows;
  run.progress.reset(run.row_begin, run.row_end, run.band_rows, bands);
  run.passed = run.row_begin;
  run.caller = std::this_thread::get_id();
  // Threads that cannot be started leave their bands to the threads there
  // are, which give the same bits; callers that must report such a failure
  // start the pool first (pool_start).
  pool_run(bands, threads, [&](int64_t band) { compute_band(run, band); });
  if (run.row_done) run.pass_on();
}

}  // namespace

bool focal_mean_fast(const row_band& in, float* out, int64_t row_begin, int64_t row_end, float nodata,
                     int64_t half_width, const kernel_config& config, const row_done_fn& row_done,
                     const column_span& span) {
  simd_rows_fn kernel = nullptr;
  if (config.path == kernel_path::simd) {
    kernel = config.target == 0 ? simd_kernel_best().rows : simd_kernel_for(config.target).rows;
    if (kernel == nullptr) return false;
  }
  if (row_begin >= row_end) return true;

  const int threads = std::max(1, config.threads);
  const int64_t band_rows = band_rows_for(row_end - row_begin, threads);
  if (threads == 1 || row_end - row_begin <= band_rows) {
    in_order_rows order{&row_done, row_begin};
    compute_rows(kernel, in, out, row_begin, row_end, nodata, half_width, span,
                 row_done ? pass_on_rows : nullptr, &order);
    return true;
  }
  threaded_run run;
  run.kernel = kernel;
  run.in = &in;
  run.out = out;
  run.row_begin = row_begin;
  run.row_end = row_end;
  run.nodata = nodata;
  run.half_width = half_width;
  run.span = span;
  run.band_rows = band_rows;
  run.row_done = row_done ? &row_done : nullptr;
  compute_threaded(run, threads);
  return true;
}

std::vector<int64_t> kernel_targets() {
  std::vector<int64_t> targets;
  for (int64_t rest = simd_available_targets(); rest != 0; rest &= rest - 1)
    targets.push_back(rest & -rest);  // lower bits are better targets
  return targets;
}

int64_t kernel_chosen_target(const kernel_config& config) {
  if (config.path == kernel_path::reference) return 0;
  const simd_kernel k = config.target == 0 ? simd_kernel_best() : simd_kernel_for(config.target);
  return k.rows != nullptr ? k.target : -1;
}

const char* kernel_target_name(int64_t target) { return simd_target_name(target); }

int processors_for_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}
