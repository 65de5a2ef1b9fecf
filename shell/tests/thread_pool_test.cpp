#include "korvel_shell/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, RunsJobsOnItsThreads) {
  korvel_shell::ThreadPool pool(3, "test");
  EXPECT_EQ(pool.size(), 3u);
  std::atomic<int> count{0};
  std::vector<std::future<std::thread::id>> ids;
  for (int i = 0; i < 20; ++i) {
    auto p = std::make_shared<std::promise<std::thread::id>>();
    ids.push_back(p->get_future());
    pool.submit([p, &count] {
      ++count;
      p->set_value(std::this_thread::get_id());
    });
  }
  for (auto& f : ids) EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_EQ(count.load(), 20);
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Threads start as jobs find the others busy, and as many jobs as the bound run at once: three
// jobs that each wait for all three to have begun end only if three threads run them together.
TEST(ThreadPool, StartsThreadsAsWorkNeedsThemUpToItsBound) {
  const std::size_t before = threads_of_this_process();
  korvel_shell::ThreadPool pool(3, "test");
  EXPECT_EQ(threads_of_this_process(), before + 1);
  EXPECT_EQ(pool.size(), 3u);

  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
  std::vector<std::future<bool>> met;
  for (int i = 0; i < 4; ++i) {
    auto p = std::make_shared<std::promise<bool>>();
    met.push_back(p->get_future());
    pool.submit([&, p] {
      std::unique_lock lock(mutex);
      ++begun;
      changed.notify_all();
      p->set_value(changed.wait_for(lock, 10s, [&] { return begun >= 3; }));
    });
  }
  for (auto& f : met) EXPECT_TRUE(f.get());
  // The fourth job ran on one of the three.
  EXPECT_EQ(threads_of_this_process(), before + 3);
}

// Each pool knows its own threads, the ones it starts later included, from every other thread.
TEST(ThreadPool, TellsItsOwnThreadsFromOthers) {
  korvel_shell::ThreadPool pool(2, "test");
  korvel_shell::ThreadPool other(1, "other");
  EXPECT_FALSE(pool.runs_here());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::future<std::pair<bool, bool>>> seen;
  for (int i = 0; i < 2; ++i) {  // two at once: the second starts the pool's second thread
    auto p = std::make_shared<std::promise<std::pair<bool, bool>>>();
    seen.push_back(p->get_future());
    pool.submit([&, p, released] {
      p->set_value({pool.runs_here(), other.runs_here()});
      released.wait();
    });
  }
  for (auto& f : seen) EXPECT_EQ(f.get(), std::make_pair(true, false));
  release.set_value();
  std::promise<bool> in_other;
  other.submit([&] { in_other.set_value(pool.runs_here()); });
  EXPECT_FALSE(in_other.get_future().get());
}

TEST(ThreadPool, AThrowingJobLeavesThePoolWorking) {
  korvel_shell::ThreadPool pool(1, "test");
  pool.submit([] { throw std::runtime_error("boom"); });
  std::promise<int> p;
  pool.submit([&p] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}

// A dropped job is destroyed without running: a waiter on its promise sees a broken promise.
TEST(ThreadPool, DroppedJobsAreReleasedUnrun) {
  korvel_shell::ThreadPool pool(1, "test");
  std::promise<void> release;
  std::promise<void> started;
  pool.submit([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();

  std::atomic<bool> ran{false};
  auto queued = std::make_shared<std::promise<int>>();
  auto queued_result = queued->get_future();
  pool.submit([queued, &ran] {
    ran = true;
    queued->set_value(1);
  });
  queued.reset();

  std::thread stopper([&pool] { pool.shutdown(); });
  std::this_thread::sleep_for(100ms);  // let shutdown take the queue
  release.set_value();
  stopper.join();
  EXPECT_FALSE(ran.load());
  EXPECT_THROW(queued_result.get(), std::future_error);

  // After shutdown, submissions are dropped too.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> watch = late;
  pool.submit([late] { *late = 1; });
  late.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
