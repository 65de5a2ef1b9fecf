#pragma once

// Blocking work (every PKCS#11 call) runs on a pool of its own, never on the threads that serve
// commands. The application's runtime implements BlockingPool; the core only submits jobs and
// waits for their results.

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core {

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Queues a job. The pool may drop a job without running it (when it shuts down); dropping
  // releases the job.
  virtual void submit(std::function<void()> job) = 0;
};

// Runs `job` on the pool and waits for it. The error describes a job that did not complete: it
// threw, or the pool dropped it.
template <class T>
Result<T, std::string> run_blocking(BlockingPool& pool, std::function<T()> job) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  pool.submit([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  // Drop our reference: if the pool releases the job unrun, the promise is broken.
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {
    return unexpected(std::string("task was cancelled"));
  } catch (const std::exception& e) {
    return unexpected(std::string("task panicked: ") + e.what());
  } catch (...) {
    return unexpected(std::string("task panicked"));
  }
}

}  // namespace korvel_sign_core
