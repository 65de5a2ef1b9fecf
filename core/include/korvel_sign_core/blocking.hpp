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
  // Whether the calling thread is one of the pool's. A caller that is may run what it would
  // submit at once, on its own thread, and spare the job a hand-over to another thread. A pool
  // that cannot tell answers false.
  virtual bool runs_here() const { return false; }
};

}  // namespace korvel_sign_core
