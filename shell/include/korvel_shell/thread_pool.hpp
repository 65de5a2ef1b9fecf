#pragma once

// A bounded set of threads that run queued jobs in order of submission. Used three times by the
// shell: the worker pool on which task commands and the single-instance callback run, the
// blocking pool for long blocking jobs (every PKCS#11 call), so that such jobs never hold up
// commands, and the network pool. One thread starts with the pool; the others start as work
// finds every thread busy, up to the bound, and stay until shutdown.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel_shell {

class ThreadPool {
 public:
  // A pool of at most `threads` threads (at least one), named `name` for debuggers. Throws
  // std::system_error when its first thread cannot be started.
  ThreadPool(std::size_t threads, std::string name);
  // Same as shutdown().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job. After shutdown() the job is dropped: destroyed, on the calling thread, without
  // running. A job that throws is caught and its exception discarded (a caller that needs the
  // failure catches it inside its job).
  void submit(std::function<void()> job);

  // Whether the calling thread is one of the pool's.
  bool runs_here() const;

  // Stops taking jobs, destroys the queued ones without running them, and waits for the running
  // ones to end. Must not be called from one of the pool's own threads.
  void shutdown();

  // The bound: how many jobs can run at the same time.
  std::size_t size() const { return limit_; }

 private:
  void work();
  // With mutex_ held, before shutdown: one more thread.
  void start_thread();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for a job
  std::vector<std::thread> threads_;
  std::string name_;
};

}  // namespace korvel_shell
