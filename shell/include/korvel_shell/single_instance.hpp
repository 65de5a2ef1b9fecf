#pragma once

// The single-instance service: the first start of the program listens on a Unix-domain socket
// named after the application identifier, in $XDG_RUNTIME_DIR (or a private per-user folder
// under /tmp); a later start connects, hands over its arguments and working folder, and ends.
// Both sides check with SO_PEERCRED that the peer runs as the same user. The socket file is
// created owner-only (0600) in an owner-only folder; a stale socket file (nobody listening) is
// removed and replaced. A lock file beside it orders two starts that race.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "korvel_shell/shell.hpp"

namespace korvel_shell {

class SingleInstance {
 public:
  enum class Outcome { Primary, HandedOver, Failed };
  struct Acquired {
    Outcome outcome = Outcome::Failed;
    std::unique_ptr<SingleInstance> listener;  // set for Primary
    std::string error;                         // set for Failed
  };

  // Hands `self` to a running instance, or becomes the running instance (bound and listening,
  // not yet accepting).
  static Acquired acquire(std::string_view identifier, const SecondStart& self);

  // The socket path for an identifier, or the reason there is none.
  static std::optional<std::string> socket_path(std::string_view identifier, std::string* error);

  // Starts accepting on a thread of its own; `on_start` runs on that thread for every valid
  // hand-over (keep it short: queue the work elsewhere).
  void start(std::function<void(SecondStart)> on_start);

  // Stops accepting and removes the socket file (when it is still ours).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The wire form of a hand-over: a 4-byte big-endian length and a JSON object
  // {"args": [...], "cwd": "..."}. Exposed for tests.
  static std::string encode(const SecondStart& start);
  static std::optional<SecondStart> decode(std::string_view json);

 private:
  SingleInstance(int fd, std::string path);
  void accept_loop(std::function<void(SecondStart)> on_start);

  int fd_;
  int stop_pipe_[2] = {-1, -1};
  std::string path_;
  unsigned long inode_ = 0;
  std::thread thread_;
};

// The links among `args` (after the program path) whose scheme is one of `schemes`, compared
// without regard to case.
std::vector<std::string> launch_links(const std::vector<std::string>& args,
                                      const std::vector<std::string>& schemes);

}  // namespace korvel_shell
