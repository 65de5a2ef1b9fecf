#pragma once

// Blocking work handed to the blocking pool without a thread waiting for it: the command goes
// on in a continuation once the job has ended.

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "korvel_sign_core/blocking.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_signing_agent_lib {

// What a blocking job gave: its value, or the description of a job that did not complete ("task
// was cancelled" when the pool dropped it unrun, "task panicked: …" when it threw).
template <class T>
using JobOutcome = korvel_sign_core::Result<T, std::string>;

namespace detail {

// Calls the continuation exactly once: with the job's outcome, or, when the job is released
// without having run, with the cancellation.
template <class T>
class JobCompletion {
 public:
  explicit JobCompletion(std::function<void(JobOutcome<T>)> then) : then_(std::move(then)) {}
  JobCompletion(const JobCompletion&) = delete;
  JobCompletion& operator=(const JobCompletion&) = delete;
  ~JobCompletion() {
    if (then_) finish(korvel_sign_core::unexpected(std::string("task was cancelled")));
  }

  void finish(JobOutcome<T> outcome) {
    auto then = std::move(then_);
    then_ = nullptr;
    then(std::move(outcome));
  }

 private:
  std::function<void(JobOutcome<T>)> then_;
};

}  // namespace detail

// Runs `job` on `pool` and returns at once. `then` receives the outcome on the pool's thread
// when the job has run, or on the thread that drops the job when the pool releases it unrun.
// Called on a thread of `pool`, the job and then `then` run at once, on that thread, before the
// call returns.
template <class T>
void run_blocking_then(korvel_sign_core::BlockingPool& pool, std::function<T()> job,
                       std::function<void(JobOutcome<T>)> then) {
  auto completion = std::make_shared<detail::JobCompletion<T>>(std::move(then));
  auto run = [completion = std::move(completion), job = std::move(job)]() mutable {
    auto done = std::move(completion);
    auto outcome = [&job]() -> JobOutcome<T> {
      try {
        return job();
      } catch (const std::exception& e) {
        return korvel_sign_core::unexpected(std::string("task panicked: ") + e.what());
      } catch (...) {
        return korvel_sign_core::unexpected(std::string("task panicked"));
      }
    }();
    // The job's own resources go before the continuation runs.
    job = nullptr;
    done->finish(std::move(outcome));
  };
  if (pool.runs_here()) return run();
  pool.submit(std::move(run));
}

}  // namespace korvel_signing_agent_lib
