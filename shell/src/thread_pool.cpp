#include "korvel_shell/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace korvel_shell {

ThreadPool::ThreadPool(std::size_t threads, std::string name)
    : limit_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {
  threads_.reserve(limit_);
  // One thread at once, so that the pool always has one; the others when work asks for them.
  std::lock_guard lock(mutex_);
  start_thread();
}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::start_thread() {
  threads_.emplace_back([this] { work(); });
  pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
}

void ThreadPool::submit(std::function<void()> job) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      queued = true;
      if (queue_.size() > idle_ && threads_.size() < limit_) {
        try {
          start_thread();
        } catch (const std::system_error&) {
          // No thread to be had now: the job waits for one of the pool's threads.
        }
      }
    }
  }
  if (!queued) {
    // Dropped: released here, outside the lock, without running.
    job = nullptr;
    return;
  }
  // Signalled once the lock is let go: a thread woken under it would only block again on the
  // lock, which costs every job a context switch more on its way.
  ready_.notify_one();
}

bool ThreadPool::runs_here() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  return std::any_of(threads_.begin(), threads_.end(),
                     [self](const std::thread& t) { return t.get_id() == self; });
}

void ThreadPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  dropped.clear();  // destroys the queued jobs without running them
  // No thread is started once stopping_ is set: the list no longer changes.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job's failure is its own business; the pool goes on.
    }
  }
}

}  // namespace korvel_shell
