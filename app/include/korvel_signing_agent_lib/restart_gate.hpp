#pragma once

// The restart into an installed update, held back while the user has an operation under way.
// A restart replaces the process, and with it the window of an operation the signing service
// still waits for: the request screen would vanish mid-signature and the service would never be
// told. So the restart runs only when no operation is open and no launch link is on its way to
// one; otherwise it waits for the moment the last of them ends.

#include <cstddef>
#include <functional>
#include <mutex>

namespace korvel_signing_agent_lib {

class RestartGate {
 public:
  // A launch link reached open_request, from its arrival until open_request has answered (the
  // operation it opens is counted by opened() before that).
  void link_arrived();
  void link_settled();
  // An operation came into being, and it ended: its flow left "created", "fetched" and
  // "prepared", or it was given up. Each operation calls each once.
  void opened();
  void ended();

  // Runs `restart` now, on this thread, when nothing is open, and returns Now. Otherwise keeps
  // it (replacing one kept before) and runs it on the thread that ends the last open operation
  // or link, and returns Held. After closing() nothing runs: Dropped.
  enum class Outcome { Now, Held, Dropped };
  Outcome run_when_idle(std::function<void()> restart);
  // The window closed and the program ends: a kept restart is dropped and none runs any more;
  // the installed version starts next time.
  void closing();

 private:
  // Called with the lock held; releases it before running the kept restart.
  void release(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::size_t opening_ = 0;
  std::size_t open_ = 0;
  bool closing_ = false;
  std::function<void()> held_;
};

}  // namespace korvel_signing_agent_lib
