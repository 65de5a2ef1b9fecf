#pragma once

// Blocking-job pools for tests: one that runs each job on a thread of its own, and one that
// drops every job unrun, as a pool that is shutting down does.

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "korvel_sign_core/blocking.hpp"

namespace korvel_sign_core::testing {

// Runs every job on a new thread; joins them all when the pool goes.
class ThreadPerJobPool final : public BlockingPool {
 public:
  ThreadPerJobPool() = default;
  ~ThreadPerJobPool() override {
    std::lock_guard lock(mutex_);
    for (std::thread& t : threads_) t.join();
  }
  ThreadPerJobPool(const ThreadPerJobPool&) = delete;
  ThreadPerJobPool& operator=(const ThreadPerJobPool&) = delete;

  void submit(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(job));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Releases every job without running it.
class DroppingPool final : public BlockingPool {
 public:
  void submit(std::function<void()> job) override {
    ++dropped_;
    job = nullptr;
  }
  int dropped() const noexcept { return dropped_; }

 private:
  int dropped_ = 0;
};

}  // namespace korvel_sign_core::testing
