// The compute library's threads. Every thread it uses is started here, in
// one guarded place, and work is shared out here:
//
// - start_thread starts one thread; when the system has none to give, the
//   failure comes back as a status (std::thread would throw, and an
//   exception leaving a thread function ends the program).
// - pool_run shares tasks between the calling thread and the idle workers
//   of one pool that the whole process shares. The pool never has more
//   workers than the process has processors, so several threads of a host
//   program may filter at once without more threads computing than that:
//   each call adds only its own calling thread, and a stream of a grid
//   file three threads that read, write and count rows (band_stream.h),
//   which mostly wait for the others.
// - ordered_progress passes pieces of work on in order when they finish
//   out of order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

enum class pool_status {
  ok,
  no_thread,  // the system would not start a thread
};

// Starts `t` running `body`. Returns no_thread, leaving `t` empty, when the
// thread cannot be started.
pool_status start_thread(std::thread& t, std::function<void()> body);

// Makes every start_thread fail from now on (`fail` true) or no longer,
// as when the system has no thread to give: for tests of how a failure is
// reported. WAVGRID_FAIL_THREAD_START=1 in the environment does the same
// from the start of a program, so that the tools' handling can be tested.
void fail_thread_starts_for_testing(bool fail);

// Starts the shared pool's workers unless they are running; a thread that
// cannot be started is reported, and the next call tries again. pool_run
// needs no call to this first: it is for callers that must know, before
// any work, that the threads they will share work with can be had.
pool_status pool_start();

// Workers of the shared pool (0 before it is started): the processors this
// process may run on.
int pool_workers();

// Runs task(0) ... task(tasks - 1), each exactly once, and returns when all
// are done. task(0) runs on the calling thread; the others go to the
// calling thread and to at most `threads - 1` pool workers that are idle.
// With no worker idle (or none started) the calling thread runs every task,
// so tasks must not wait for each other to start. A task may call pool_run
// itself. Returns no_thread when the pool's workers could not be started;
// every task has still run, on the threads there were.
pool_status pool_run(int64_t tasks, int threads, const std::function<void(int64_t)>& task);

// A pool of workers of its own, for tests; the shared pool is one of these.
struct worker_pool;
worker_pool* worker_pool_create(int workers);
void worker_pool_destroy(worker_pool* pool);
pool_status worker_pool_start(worker_pool* pool);
pool_status worker_pool_run(worker_pool* pool, int64_t tasks, int threads,
                            const std::function<void(int64_t)>& task);
void worker_pool_fail_starts(worker_pool* pool, bool fail);
// The most of the pool's workers that have been running tasks at once.
int worker_pool_busiest(worker_pool* pool);

// Progress of pieces of work that finish out of order: piece i covers
// positions [begin + i * step, begin + (i + 1) * step) cut at `end`, and
// reports how far it is final from its start upward. front() is the
// position below which everything is final. Only the `slots` pieces from
// the one holding front() on may report. Not locked: its users hold the
// lock that guards their own state too.
struct ordered_progress {
  int64_t begin = 0;
  int64_t end = 0;
  int64_t step = 1;
  std::vector<int64_t> marks;  // per slot: its piece is final below this
  int64_t front = 0;

  void reset(int64_t first, int64_t last, int64_t piece, int64_t slots);
  // Piece `i` is final below `until`.
  void report(int64_t i, int64_t until);
  // Pieces wholly below front.
  int64_t pieces_done() const;
};
