#pragma once

// The single-instance service: the first start of the program listens on a Unix-domain socket
// named after the application identifier, in $XDG_RUNTIME_DIR (or a private per-user folder
// under /tmp); a later start connects, hands over its arguments and working folder, and ends.
// A later start that finds a running instance which does not take the hand-over within the
// time limit (it accepts and never answers, or accepts no connection at all) learns so
// (Outcome::NoAnswer) instead of waiting forever or becoming a second running instance; one
// that closes the connection without an answer is looked for again until the time is up, so a
// start that meets an instance while it ends becomes the running instance.
// Both sides check with SO_PEERCRED that the peer runs as the same user. The socket file is
// created owner-only (0600) in an owner-only folder; a stale socket file (nobody listening) is
// removed and replaced. A lock file beside it orders two starts that race.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel_shell/result.hpp"
#include "korvel_shell/second_start.hpp"

namespace korvel_shell {

class SingleInstance {
 public:
  // Primary: no instance runs and this one listens now. HandedOver: a running instance took
  // `self`. NoAnswer: an instance runs but did not take `self` within the time limit. Failed:
  // the service could not be set up (no running instance is known).
  enum class Outcome { Primary, HandedOver, NoAnswer, Failed };
  struct Acquired {
    Outcome outcome = Outcome::Failed;
    std::unique_ptr<SingleInstance> listener;  // set for Primary
    std::string error;                         // set for NoAnswer and Failed
  };

  // How long a later start waits, in all, for a running instance to take its hand-over.
  static constexpr std::chrono::milliseconds kHandOverLimit{10000};

  // Hands `self` to a running instance, or becomes the running instance (bound and listening,
  // not yet accepting). Returns within `limit` (plus the time to set up the socket).
  static Acquired acquire(std::string_view identifier, const SecondStart& self,
                          std::chrono::milliseconds limit = kHandOverLimit);

  // The socket path for an identifier, or the reason there is none.
  static Result<std::string> socket_path(std::string_view identifier);

  // Starts accepting on a thread of its own; `on_start` runs on that thread for every valid
  // hand-over (keep it short: queue the work elsewhere).
  void start(std::function<void(SecondStart)> on_start);

  // Stops accepting (the accept thread ends) while the socket stays bound and listening: a later
  // start waits in its queue until resume(), or until this process ends or replaces itself with
  // exec (the socket is close-on-exec, so the next process finds a stale socket file and takes
  // its place). For a restart that may fail.
  void pause();
  // Accepts again with the callback given to start(); nothing when start() was never called or
  // the thread runs.
  void resume();

  // Stops accepting and removes the socket file (when it is still ours).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The JSON object of a hand-over's wire form (korvel_hand_over_encode writes it, after a 4-byte
  // big-endian length): {"args": [...], "cwd": "..."}. Exposed for tests.
  static std::optional<SecondStart> decode(std::string_view json);

 private:
  // The listening socket and the pipe that wakes the accept thread.
  struct Descriptors;
  SingleInstance(std::unique_ptr<Descriptors> fds, std::string path);
  void accept_loop();

  std::unique_ptr<Descriptors> fds_;
  std::function<void(SecondStart)> on_start_;
  std::string path_;
  unsigned long inode_ = 0;
  std::thread thread_;
};

// The links among `args` (after the program path) whose scheme is one of `schemes`, compared
// without regard to case. The argument after one of `options_with_value` (looked for from the
// program path on) is that option's value and never a link.
std::vector<std::string> launch_links(const std::vector<std::string>& args,
                                      const std::vector<std::string>& schemes,
                                      const std::vector<std::string>& options_with_value = {});

}  // namespace korvel_shell
