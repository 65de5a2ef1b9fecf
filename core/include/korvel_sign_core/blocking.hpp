#pragma once

// Blocking work (every PKCS#11 call) runs on a pool of its own, never on the threads that serve
// commands. The application's runtime implements BlockingPool.

#include <functional>

namespace korvel_sign_core {

class BlockingPool {
 public:
  virtual ~BlockingPool() = default;
  // Queues a job. The pool may drop a job without running it (when it shuts down); dropping
  // releases the job.
  virtual void submit(std::function<void()> job) = 0;
};

}  // namespace korvel_sign_core
