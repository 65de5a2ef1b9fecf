#include "korvel_shell/single_instance.hpp"

#include "korvel_shell/hand_over.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "korvel_base/owner.hpp"

namespace korvel_shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
// How long the running instance may take to read one hand-over, on its side.
constexpr std::chrono::milliseconds kListenerLimit{5000};

using Clock = std::chrono::steady_clock;

using korvel_base::Fd;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Milliseconds left until `deadline`, at least 0, rounded up: a wait that times out has reached
// the deadline (callers tell a time-out from a closed connection by the clock).
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  struct pollfd p {
    fd, events, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, remaining_ms(deadline));
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* buf, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, buf + done, size - done, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the exclusive lock on `fd`, waiting at most until `deadline`. Returns 0, EWOULDBLOCK
// when another holder kept it until the deadline, or the errno of the failure.
int lock_until(int fd, Clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || Clock::now() >= deadline) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// One attempt to hand `self` to the instance listening at `path` (the client side is C, shared
// with the launcher: see hand_over.h).
struct Attempt {
  korvel_hand_over_result result = KORVEL_HAND_OVER_FAILED;
  std::string error;  // for NoAnswer and Failed
};

Attempt try_hand_over(const std::string& path, const SecondStart& self, Clock::time_point deadline,
                      const std::string& limit_text) {
  std::vector<const char*> args;
  for (const auto& a : self.args) args.push_back(a.c_str());
  std::size_t size = 0;
  const korvel_base::Owner<char, std::free> message(
      korvel_hand_over_encode(args.data(), args.size(), self.cwd.c_str(), &size));
  if (!message) return {KORVEL_HAND_OVER_FAILED, "out of memory"};
  // The C side keeps time by CLOCK_MONOTONIC, as steady_clock does on Linux.
  const auto since_epoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const timespec until{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(since_epoch - seconds).count())};
  char error[KORVEL_HAND_OVER_ERROR_SIZE] = "";
  const korvel_hand_over_result result = korvel_hand_over_attempt(
      path.c_str(), message.get(), size, &until, limit_text.c_str(), error, sizeof error);
  return {result, error};
}

}  // namespace

struct SingleInstance::Descriptors {
  Fd listener;
  Fd stop_read;
  Fd stop_write;
};

std::string current_folder() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

Result<std::string> SingleInstance::socket_path(std::string_view identifier) {
  char path[sizeof(sockaddr_un{}.sun_path)];
  char text[KORVEL_HAND_OVER_ERROR_SIZE] = "";
  if (korvel_socket_path(std::string(identifier).c_str(), path, sizeof path, text, sizeof text) !=
      0) {
    return unexpected(std::string(text));
  }
  return std::string(path);
}

std::optional<SecondStart> SingleInstance::decode(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondStart s;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    s.args.push_back(a.get<std::string>());
  }
  s.cwd = cwd->get<std::string>();
  return s;
}

SingleInstance::Acquired SingleInstance::acquire(std::string_view identifier,
                                                 const SecondStart& self,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto limit_text = std::to_string(limit.count()) + " ms";
  Acquired result;
  auto path = socket_path(identifier);
  if (!path) {
    result.error = std::move(path).error();
    return result;
  }

  // Two starts at the same moment: the lock makes one of them the listener first.
  std::string lock_path = *path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    result.error = errno_text(("open " + lock_path).c_str());
    return result;
  }
  if (const int lock_error = lock_until(lock.get(), deadline); lock_error != 0) {
    if (lock_error == EWOULDBLOCK) {
      // Another start holds the lock: it waits on a running instance that does not answer.
      result.outcome = Outcome::NoAnswer;
      result.error = "another start of the program held " + lock_path + " for " + limit_text;
    } else {
      errno = lock_error;
      result.error = errno_text(("flock " + lock_path).c_str());
    }
    return result;
  }

  for (;;) {
    Attempt attempt = try_hand_over(*path, self, deadline, limit_text);
    switch (attempt.result) {
      case KORVEL_HAND_OVER_TAKEN:
        result.outcome = Outcome::HandedOver;
        return result;
      case KORVEL_HAND_OVER_CLOSED:
        if (Clock::now() < deadline) {
          // Closed without an answer before the time was up: the running instance is ending
          // (or refused us). Look again: it may be gone by now.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        result.outcome = Outcome::NoAnswer;
        result.error = "the running instance did not take the hand-over within " + limit_text;
        return result;
      case KORVEL_HAND_OVER_NO_ANSWER:
        result.outcome = Outcome::NoAnswer;
        result.error = std::move(attempt.error);
        return result;
      case KORVEL_HAND_OVER_FAILED:
        result.error = std::move(attempt.error);
        return result;
      case KORVEL_HAND_OVER_NOBODY:
        break;
    }
    break;
  }
  // Nobody listens: a stale file (if any) goes, and we listen.
  sockaddr_un addr = address(*path);
  ::unlink(path->c_str());
  Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0) {
    result.error = errno_text("socket");
    return result;
  }
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    result.error = errno_text(("bind " + *path).c_str());
    return result;
  }
  ::chmod(path->c_str(), 0600);
  if (::listen(server.get(), 16) != 0) {
    result.error = errno_text("listen");
    ::unlink(path->c_str());
    return result;
  }
  // Without the pipe the accept thread could never be woken, and the destructor would wait for
  // it for ever.
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    result.error = errno_text("pipe2");
    ::unlink(path->c_str());
    return result;
  }
  auto fds = std::make_unique<Descriptors>();
  fds->listener = std::move(server);
  fds->stop_read = Fd(stop_pipe[0]);
  fds->stop_write = Fd(stop_pipe[1]);
  result.outcome = Outcome::Primary;
  result.listener.reset(new SingleInstance(std::move(fds), *path));
  return result;
}

SingleInstance::SingleInstance(std::unique_ptr<Descriptors> fds, std::string path)
    : fds_(std::move(fds)), path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

SingleInstance::~SingleInstance() {
  pause();
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

void SingleInstance::start(std::function<void(SecondStart)> on_start) {
  on_start_ = std::move(on_start);
  resume();
}

void SingleInstance::pause() {
  if (!thread_.joinable()) return;
  char c = 'x';
  ssize_t n;
  do {
    n = ::write(fds_->stop_write.get(), &c, 1);
  } while (n < 0 && errno == EINTR);
  thread_.join();
}

void SingleInstance::resume() {
  if (!on_start_ || thread_.joinable()) return;
  thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  const int listener = fds_->listener.get();
  const int stop = fds_->stop_read.get();
  for (;;) {
    struct pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) {
      // Taken, so that a resume() after a pause() waits again.
      char c;
      [[maybe_unused]] auto n = ::read(stop, &c, 1);
      return;
    }
    if (!(p[0].revents & POLLIN)) continue;
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    const auto deadline = Clock::now() + kListenerLimit;
    if (!peer_is_us(conn.get())) continue;
    unsigned char len[4];
    if (!read_all(conn.get(), reinterpret_cast<char*>(len), 4, deadline)) continue;
    std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                    (std::size_t{len[2]} << 8) | len[3];
    if (n > kMaxMessage) continue;
    std::string body(n, '\0');
    if (!read_all(conn.get(), body.data(), n, deadline)) continue;
    auto start = decode(body);
    if (!start) continue;
    write_all(conn.get(), "K", deadline);
    conn.reset();
    try {
      on_start_(std::move(*start));
    } catch (...) {
      // The listener's thread must not end on one hand-over's failure.
    }
  }
}

std::vector<std::string> launch_links(const std::vector<std::string>& args,
                                      const std::vector<std::string>& schemes,
                                      const std::vector<std::string>& options_with_value) {
  std::vector<std::string> links;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(options_with_value.begin(), options_with_value.end(), a) !=
        options_with_value.end()) {
      ++i;  // the option's value, whatever it says
      continue;
    }
    if (i == 0) continue;  // the program's path
    for (const auto& scheme : schemes) {
      if (a.size() > scheme.size() && a[scheme.size()] == ':' &&
          ::strncasecmp(a.c_str(), scheme.c_str(), scheme.size()) == 0) {
        links.push_back(a);
        break;
      }
    }
  }
  return links;
}

}  // namespace korvel_shell
