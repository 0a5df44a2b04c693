#include "compute/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace {

// Every task runs exactly once, whatever the number of tasks and threads,
// and task 0 on the calling thread.
TEST(ThreadPool, RunsEveryTaskOnce) {
  worker_pool* pool = worker_pool_create(3);
  for (int64_t tasks : {0, 1, 2, 5, 100}) {
    for (int threads : {1, 2, 4, 9}) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(tasks));
      std::thread::id first_on;
      EXPECT_EQ(worker_pool_run(pool, tasks, threads,
                                [&](int64_t i) {
                                  if (i == 0) first_on = std::this_thread::get_id();
                                  ++runs[static_cast<size_t>(i)];
                                }),
                pool_status::ok);
      for (int64_t i = 0; i < tasks; ++i)
        EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << tasks << " " << threads;
      if (tasks > 0) {
        EXPECT_EQ(first_on, std::this_thread::get_id());
      }
    }
  }
  worker_pool_destroy(pool);
}

// Tasks that wait for each other need threads to run beside each other:
// with two threads and two workers idle, a task that waits for the other
// one to start is released.
TEST(ThreadPool, WorkersTakeTasksBesideTheCaller) {
  worker_pool* pool = worker_pool_create(2);
  std::atomic<int> started{0};
  std::atomic<bool> met{false};
  worker_pool_run(pool, 2, 2, [&](int64_t) {
    ++started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (started == 2) met = true;
  });
  EXPECT_TRUE(met);
  worker_pool_destroy(pool);
}

// A task may share its own work out: with the workers all busy in the outer
// call, the inner calls run on their calling threads, and nothing waits
// forever. Never more workers run at once than the pool has.
TEST(ThreadPool, NestedCallsFinishAndStayWithinThePool) {
  worker_pool* pool = worker_pool_create(2);
  std::atomic<int64_t> sum{0};
  worker_pool_run(pool, 8, 8, [&](int64_t outer) {
    worker_pool_run(pool, 16, 8, [&](int64_t inner) { sum += outer * 16 + inner; });
  });
  EXPECT_EQ(sum, 127 * 128 / 2);
  EXPECT_LE(worker_pool_busiest(pool), 2);
  worker_pool_destroy(pool);
}

// A thread that cannot be started is reported, the tasks still all run on
// the calling thread, and a later call starts the workers.
TEST(ThreadPool, AFailedStartIsReportedAndTheWorkStillDone) {
  worker_pool* pool = worker_pool_create(2);
  worker_pool_fail_starts(pool, true);
  EXPECT_EQ(worker_pool_start(pool), pool_status::no_thread);
  int runs = 0;  // no other thread may touch it
  EXPECT_EQ(worker_pool_run(pool, 6, 3, [&](int64_t) { ++runs; }), pool_status::no_thread);
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(worker_pool_busiest(pool), 0);
  // One task needs no other thread, so nothing is started.
  EXPECT_EQ(worker_pool_run(pool, 1, 3, [&](int64_t) { ++runs; }), pool_status::ok);
  worker_pool_fail_starts(pool, false);
  EXPECT_EQ(worker_pool_start(pool), pool_status::ok);
  worker_pool_destroy(pool);

  fail_thread_starts_for_testing(true);
  std::thread t;
  EXPECT_EQ(start_thread(t, [] {}), pool_status::no_thread);
  EXPECT_FALSE(t.joinable());
  fail_thread_starts_for_testing(false);
  EXPECT_EQ(start_thread(t, [] {}), pool_status::ok);
  t.join();
}

// Pieces finishing out of order move the front only over pieces final
// without a gap; slots are reused for the pieces further on.
TEST(OrderedProgress, FrontFollowsThePiecesInOrder) {
  struct report {
    int64_t piece, until, front, done;
  };
  struct {
    int64_t begin, end, step, slots;
    std::vector<report> reports;
  } cases[] = {
      // Rows 10..20 in pieces of 4: [10,14) [14,18) [18,20).
      {10, 20, 4, 3, {{1, 18, 10, 0}, {0, 12, 12, 0}, {2, 19, 12, 0}, {0, 14, 19, 2}, {2, 20, 20, 3}}},
      // Two slots for five pieces of one: piece 2 reuses piece 0's slot.
      {0, 5, 1, 2, {{1, 2, 0, 0}, {0, 1, 2, 2}, {3, 4, 2, 2}, {2, 3, 4, 4}, {4, 5, 5, 5}}},
  };
  for (const auto& c : cases) {
    ordered_progress p;
    p.reset(c.begin, c.end, c.step, c.slots);
    EXPECT_EQ(p.front, c.begin);
    for (const report& r : c.reports) {
      p.report(r.piece, r.until);
      EXPECT_EQ(p.front, r.front) << "piece " << r.piece << " until " << r.until;
      EXPECT_EQ(p.pieces_done(), r.done) << "piece " << r.piece << " until " << r.until;
    }
  }
}

}  // namespace
