/*
 * Checks a thread pool on which task sets submit work, collect results by index or as they
 * complete, and cancel what hasn't started. Where cancelling matters, a latch keeps the only
 * worker busy so that later tasks stay queued.
 */
#include "veltora/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>

namespace veltora {
namespace {

using namespace std::chrono_literals;

TEST(Pool, ResultsInSubmissionOrderWithErrorsKeptPerTask) {
  pool::ThreadPool workers(4);
  pool::TaskSet<std::string> tasks(workers);
  for (int i = 0; i < 20; ++i)
    tasks.submit([i]() -> std::string {
      // Delays run 0, 4, 3, 2, 1 ms and repeat, so four workers tend to finish out of order.
      std::this_thread::sleep_for(std::chrono::milliseconds((20 - i) % 5));
      if (i == 7) throw std::runtime_error("sept");
      return std::to_string(i);
    });
  for (int i = 0; i < 20; ++i) {
    if (i == 7) {
      EXPECT_THROW(tasks.get(i), std::runtime_error);
    } else {
      EXPECT_EQ(tasks.get(i), std::to_string(i));
    }
  }
  // The loop has already collected result 3; taking it again is a misuse, not a task error.
  EXPECT_THROW(tasks.take(3), std::logic_error);
}

TEST(Pool, CompletionOrderGivesEveryTaskOnce) {
  pool::ThreadPool workers(3);
  pool::TaskSet<int> tasks(workers);
  for (int i = 0; i < 30; ++i) tasks.submit([i] { return i * i; });
  std::set<std::size_t> seen;
  while (auto done = tasks.next_completed()) {
    // A repeated index makes insert report false; a missing one shows in the final count of 30.
    EXPECT_TRUE(seen.insert(done->index).second);
    EXPECT_EQ(done->outcome.get(), static_cast<int>(done->index * done->index));
  }
  EXPECT_EQ(seen.size(), 30u);
}

TEST(Pool, CancelDropsOnlyTasksNotStarted) {
  pool::ThreadPool workers(1);
  std::latch started(1), release(1);
  std::atomic<int> ran{0};
  pool::TaskSet<int> tasks(workers);
  tasks.submit([&] {
    started.count_down();
    release.wait();
    ++ran;
    return 1;
  });
  for (int i = 0; i < 5; ++i) tasks.submit([&] { ++ran; return 2; });
  // Without this wait, cancel could also drop the first task and return 6.
  started.wait();
  EXPECT_EQ(tasks.cancel(), 5u);
  release.count_down();
  EXPECT_EQ(tasks.get(0), 1);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_THROW(tasks.get(i), pool::Cancelled);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Pool, TwoSetsOnOnePoolCancelIndependently) {
  pool::ThreadPool workers(1);
  std::latch release(1);
  pool::TaskSet<int> a(workers), b(workers);
  // Nothing waits for this task to start, so cancel may drop it too; only the second task's
  // outcome is checked.
  a.submit([&] { release.wait(); return 1; });
  a.submit([] { return 2; });
  b.submit([] { return 3; });
  a.cancel();
  release.count_down();
  EXPECT_EQ(b.get(0), 3);
  EXPECT_THROW(a.get(1), pool::Cancelled);
}

TEST(Pool, DestroyingASetWaitsForItsRunningTask) {
  pool::ThreadPool workers(2);
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    pool::TaskSet<int> tasks(workers);
    tasks.submit([&] {
      started.count_down();
      std::this_thread::sleep_for(50ms);
      finished = true;
      return 0;
    });
    // Makes sure the set is destroyed while its task is running, not while it is still queued.
    started.wait();
  }
  EXPECT_TRUE(finished.load());
}

TEST(Pool, ZeroWorkersMeansOne) {
  pool::ThreadPool workers(0);
  EXPECT_EQ(workers.size(), 1u);
  pool::TaskSet<int> tasks(workers);
  tasks.submit([] { return 5; });
  EXPECT_EQ(tasks.get(0), 5);
}

}  // namespace
}  // namespace veltora
