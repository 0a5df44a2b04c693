/*
 * Runs numbered tasks on the calling thread and idle pool workers, and tracks in-order progress of
 * pieces that finish out of order. worker_pool_run posts a pool_job from its own stack to the
 * pool's queue under the mutex. Each woken worker in work_loop takes a seat, claims task numbers
 * from the job's atomic counter, then leaves and signals the job. The caller claims from the same
 * counter, unqueues the job and waits until every joined worker has left, so no worker still holds
 * the job when it ends.
 */
#include "compute/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>

#include "compute/direct/focal_mean_fast.h"

namespace {

// Only the exact value "1" makes starts fail; any other value, or no variable, leaves them
// working.
bool fail_from_environment() {
  const char* setting = std::getenv("WAVGRID_FAIL_THREAD_START");
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

// The static reads the environment once, on first use; fail_thread_starts_for_testing may
// overwrite it later.
std::atomic<bool>& starts_fail() {
  static std::atomic<bool> fail{fail_from_environment()};
  return fail;
}

}  // namespace

pool_status start_thread(std::thread& t, std::function<void()> body) {
  if (starts_fail().load()) return pool_status::no_thread;
  try {
    t = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return pool_status::no_thread;
  }
  return pool_status::ok;
}

// One call of pool_run: its tasks are claimed by counting up.
struct pool_job {
  const std::function<void(int64_t)>* task;
  int64_t tasks;
  std::atomic<int64_t> next{1};  // task 0 is the caller's
  int open_seats;                // workers that may still join
  int joined = 0;                // workers that joined and have not left
  std::condition_variable left;  // a worker left
};

struct worker_pool {
  int size;
  bool fail_starts = false;
  std::mutex m;
  std::condition_variable work;  // a job was posted, or the pool stops
  std::deque<pool_job*> jobs;    // jobs with open seats, oldest first
  std::vector<std::thread> threads;
  bool stopping = false;
  int busy = 0;
  int busiest = 0;

  void work_loop();
};

namespace {

// Claims and runs the job's tasks until none is left.
void run_tasks(pool_job& job) {
  // fetch_add gives each number to exactly one claimer, so the caller and every worker stop on
  // their own once the counter passes `tasks`.
  for (int64_t i = job.next.fetch_add(1); i < job.tasks; i = job.next.fetch_add(1)) (*job.task)(i);
}

}  // namespace

void worker_pool::work_loop() {
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    work.wait(lock, [&] { return stopping || !jobs.empty(); });
    if (stopping) return;
    pool_job* job = jobs.front();
    // A job stays at the front until its last seat is taken, so the next workers to wake all join
    // the oldest job first.
    if (--job->open_seats == 0) jobs.pop_front();
    ++job->joined;
    busiest = std::max(busiest, ++busy);
    lock.unlock();
    run_tasks(*job);
    lock.lock();
    --busy;
    --job->joined;
    job->left.notify_all();
  }
}

worker_pool* worker_pool_create(int workers) {
  worker_pool* pool = new worker_pool;
  pool->size = std::max(0, workers);
  return pool;
}

void worker_pool_destroy(worker_pool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->m);
    pool->stopping = true;
  }
  pool->work.notify_all();
  // A worker inside a job finishes its claims before it sees stopping, so join also waits for
  // running tasks.
  for (std::thread& t : pool->threads) t.join();
  delete pool;
}

pool_status worker_pool_start(worker_pool* pool) {
  std::lock_guard<std::mutex> lock(pool->m);
  // Threads already started stay when a start fails, so a later call only starts the rest.
  while (static_cast<int>(pool->threads.size()) < pool->size) {
    std::thread t;
    if (pool->fail_starts || start_thread(t, [pool] { pool->work_loop(); }) != pool_status::ok)
      return pool_status::no_thread;
    pool->threads.push_back(std::move(t));
  }
  return pool_status::ok;
}

pool_status worker_pool_run(worker_pool* pool, int64_t tasks, int threads,
                            const std::function<void(int64_t)>& task) {
  if (tasks <= 0) return pool_status::ok;
  // Seats leave out the caller and never exceed the other tasks: 10 tasks and 4 threads give 3
  // seats, while 2 tasks and 8 threads give 1.
  const int seats = static_cast<int>(std::min<int64_t>(tasks - 1, std::max(0, threads - 1)));
  const pool_status started = seats > 0 ? worker_pool_start(pool) : pool_status::ok;
  pool_job job;
  job.task = &task;
  job.tasks = tasks;
  job.open_seats = seats;
  bool posted = false;
  if (seats > 0) {
    std::lock_guard<std::mutex> lock(pool->m);
    // With no worker started the job is not queued, and the caller runs every task itself.
    posted = !pool->threads.empty();
    if (posted) pool->jobs.push_back(&job);
  }
  if (posted && seats == 1) pool->work.notify_one();
  if (posted && seats > 1) pool->work.notify_all();
  task(0);
  run_tasks(job);
  // No worker may join once every task is claimed; those that joined
  // finish theirs before the job goes out of scope.
  std::unique_lock<std::mutex> lock(pool->m);
  // Open seats mean the job may still be queued; it must leave the queue before this stack frame
  // ends, or a late worker would take a dangling pointer.
  if (job.open_seats > 0) {
    const auto it = std::find(pool->jobs.begin(), pool->jobs.end(), &job);
    if (it != pool->jobs.end()) pool->jobs.erase(it);
  }
  job.left.wait(lock, [&] { return job.joined == 0; });
  return started;
}

void worker_pool_fail_starts(worker_pool* pool, bool fail) {
  std::lock_guard<std::mutex> lock(pool->m);
  pool->fail_starts = fail;
}

int worker_pool_busiest(worker_pool* pool) {
  std::lock_guard<std::mutex> lock(pool->m);
  return pool->busiest;
}

namespace {

// The shared pool lives as long as the program: its workers wait for work
// and are ended with the process.
worker_pool& shared_pool() {
  static worker_pool* pool = [] { return worker_pool_create(processors_for_this_process()); }();
  return *pool;
}

}  // namespace

void fail_thread_starts_for_testing(bool fail) { starts_fail().store(fail); }

pool_status pool_start() { return worker_pool_start(&shared_pool()); }

int pool_workers() {
  std::lock_guard<std::mutex> lock(shared_pool().m);
  return static_cast<int>(shared_pool().threads.size());
}

pool_status pool_run(int64_t tasks, int threads, const std::function<void(int64_t)>& task) {
  return worker_pool_run(&shared_pool(), tasks, threads, task);
}

void ordered_progress::reset(int64_t first, int64_t last, int64_t piece, int64_t slots) {
  begin = first;
  end = last;
  step = std::max<int64_t>(1, piece);
  front = first;
  marks.resize(static_cast<size_t>(std::max<int64_t>(1, slots)));
  // A mark equal to its piece's start means nothing of that piece is final yet.
  for (size_t s = 0; s < marks.size(); ++s) marks[s] = std::min(end, begin + static_cast<int64_t>(s) * step);
}

void ordered_progress::report(int64_t i, int64_t until) {
  const int64_t slots = static_cast<int64_t>(marks.size());
  marks[static_cast<size_t>(i % slots)] = until;
  while (front < end) {
    // Example: begin 0, end 10, step 4, slots 2 start marks at {0, 4}. report(1, 8) only stores 8.
    // report(0, 4) moves front to 4 and gives slot 0 to piece 2 at 8. Slot 1's 8 then moves front
    // to 8, and that slot gets 10.
    const int64_t at = (front - begin) / step;
    const int64_t mark = marks[static_cast<size_t>(at % slots)];
    if (mark <= front) break;
    front = mark;
    const int64_t piece_end = std::min(end, begin + (at + 1) * step);
    if (front == piece_end)  // the slot now serves the piece `slots` further on
      marks[static_cast<size_t>(at % slots)] = std::min(end, begin + (at + slots) * step);
  }
}

int64_t ordered_progress::pieces_done() const {
  const int64_t whole = (front - begin) / step;
  // A short last piece counts only at end: with end 10 and step 4, front 8 gives 2 and front 10
  // gives 3.
  return front == end && (end - begin) % step != 0 ? whole + 1 : whole;
}
