// The asynchronous mutex of the flow and update slots, and blocking jobs whose continuation runs
// when they end: nobody waits on a thread, parked callers get the lock in the order they asked,
// and a job that never runs still reaches its continuation.

#include "korvel_signing_agent_lib/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvel_signing_agent_lib/commands/blocking_job.hpp"

namespace {

using korvel_signing_agent_lib::AsyncMutex;
using korvel_signing_agent_lib::JobOutcome;
using korvel_signing_agent_lib::run_blocking_then;
using Mutex = AsyncMutex<std::vector<int>>;

TEST(AsyncMutex, ParkedCallersGetTheLockInTheOrderTheyAsked) {
  Mutex mutex;
  std::vector<Mutex::Guard> held;
  auto keep = [&held](int n) {
    return [&held, n](Mutex::Guard guard) {
      guard->push_back(n);
      held.push_back(std::move(guard));
    };
  };

  mutex.lock(keep(1));  // free: runs at once, on this thread
  ASSERT_EQ(held.size(), 1u);
  for (int n = 2; n <= 4; ++n) mutex.lock(keep(n));
  EXPECT_EQ(mutex.waiting(), 3u);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_FALSE(mutex.try_lock().has_value());

  for (std::size_t i = 0; i < 3; ++i) {
    // Releasing hands the lock straight to the next one, inside the release.
    held[i].unlock();
    EXPECT_FALSE(held[i]);
    ASSERT_EQ(held.size(), i + 2);
    EXPECT_EQ(mutex.waiting(), 2 - i);
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  EXPECT_EQ(*held.back(), (std::vector<int>{1, 2, 3, 4}));
  held.clear();
  auto free = mutex.try_lock();
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ((*free)->size(), 4u);
}

TEST(AsyncMutex, AMovedGuardKeepsTheLockAndAssigningOverOneLetsGo) {
  Mutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  Mutex::Guard holder = std::move(*first);
  first.reset();  // an emptied guard releases nothing
  EXPECT_FALSE(mutex.try_lock().has_value());
  int ran = 0;
  mutex.lock([&ran](Mutex::Guard) { ++ran; });

  Mutex::Guard next = std::move(holder);
  EXPECT_FALSE(holder);
  EXPECT_TRUE(next);
  EXPECT_EQ(ran, 0);
  // Assigning an empty guard over the holding one releases the lock: the parked caller runs.
  next = std::move(holder);
  EXPECT_FALSE(next);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ThreadsTakeTurnsWithoutOverlapping) {
  Mutex mutex;
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        mutex.lock([&, t](Mutex::Guard guard) {
          if (inside.fetch_add(1) != 0) ++overlaps;
          guard->push_back(t);
          inside.fetch_sub(1);
          ++done;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->size(), static_cast<std::size_t>(kThreads * kRounds));
}

TEST(AsyncMutex, ParkedCallersAreReleasedUnrunWithTheMutex) {
  auto token = std::make_shared<int>(0);
  std::optional<Mutex::Guard> holder;
  {
    Mutex mutex;
    holder = mutex.try_lock();
    mutex.lock([token](Mutex::Guard) { ++*token; });
    EXPECT_EQ(token.use_count(), 2);
    holder->unlock();  // the parked caller runs and lets go at once
    EXPECT_EQ(*token, 1);
    holder = mutex.try_lock();
    mutex.lock([token](Mutex::Guard) { ++*token; });
    holder->unlock();
    holder.reset();
  }
  EXPECT_EQ(*token, 2);
  EXPECT_EQ(token.use_count(), 1);
}

// Runs jobs on a thread of its own, or drops them.
class OneThreadPool final : public korvel_sign_core::BlockingPool {
 public:
  explicit OneThreadPool(bool drop = false) : drop_(drop) {}
  ~OneThreadPool() override {
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> job) override {
    if (drop_) return;  // released here, unrun
    threads_.emplace_back(std::move(job));
  }

 private:
  bool drop_;
  std::vector<std::thread> threads_;
};

TEST(RunBlockingThen, TheContinuationGetsTheValueOrWhyTheJobDidNotComplete) {
  struct Case {
    const char* name;
    bool drop;
    std::function<int()> job;
    std::optional<int> value;
    std::string error;
  };
  const Case cases[] = {
      {"value", false, [] { return 7; }, 7, ""},
      {"throws", false, []() -> int { throw std::runtime_error("boom"); }, std::nullopt,
       "task panicked: boom"},
      {"throws something else", false, []() -> int { throw 1; }, std::nullopt, "task panicked"},
      {"dropped", true, [] { return 7; }, std::nullopt, "task was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<JobOutcome<int>> got;
    std::thread::id job_thread, then_thread;
    {
      OneThreadPool pool(c.drop);
      run_blocking_then<int>(
          pool,
          [&job_thread, job = c.job] {
            job_thread = std::this_thread::get_id();
            return job();
          },
          [&](JobOutcome<int> outcome) {
            then_thread = std::this_thread::get_id();
            got = std::move(outcome);
          });
    }
    ASSERT_TRUE(got.has_value());
    if (c.value) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(got->value(), *c.value);
      // The continuation runs where the job ran, not on the caller's thread.
      EXPECT_EQ(then_thread, job_thread);
      EXPECT_NE(then_thread, std::this_thread::get_id());
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error(), c.error);
    }
  }
}

}  // namespace
