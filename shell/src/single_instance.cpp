#include "korvel_shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

namespace korvel_shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kTimeoutMs = 5000;

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A folder that only we can use: a real folder (not a link), ours, without group or other
// permissions.
bool private_folder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool wait_for(int fd, short events) {
  struct pollfd p {
    fd, events, 0
  };
  int r;
  do {
    r = ::poll(&p, 1, kTimeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (!wait_for(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    if (!wait_for(fd, POLLIN)) return false;
    ssize_t n = ::recv(fd, buf + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string socket_file_name(std::string_view identifier) {
  std::string name;
  for (char c : identifier) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    name += ok ? c : '_';
  }
  if (name.empty() || name[0] == '.') name.insert(0, "app");
  return name + ".sock";
}

}  // namespace

std::optional<std::string> SingleInstance::socket_path(std::string_view identifier,
                                                       std::string* error) {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && private_folder(runtime)) {
    folder = runtime;
  } else {
    folder = "/tmp/korvel-shell-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = errno_text(("mkdir " + folder).c_str());
      return std::nullopt;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) != 0) {
      ::chmod(folder.c_str(), 0700);  // ours: tighten it
    }
    if (!private_folder(folder)) {
      if (error) *error = folder + " is not a private folder of this user";
      return std::nullopt;
    }
  }
  std::string path = folder + "/" + socket_file_name(identifier);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    if (error) *error = "socket path too long: " + path;
    return std::nullopt;
  }
  return path;
}

std::string SingleInstance::encode(const SecondStart& start) {
  nlohmann::json j{{"args", start.args}, {"cwd", start.cwd}};
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  return out + body;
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
                                                 const SecondStart& self) {
  Acquired result;
  auto path = socket_path(identifier, &result.error);
  if (!path) return result;

  // Two starts at the same moment: the lock makes one of them the listener first.
  std::string lock_path = *path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    result.error = errno_text(("open " + lock_path).c_str());
    return result;
  }
  while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
  }

  sockaddr_un addr = address(*path);
  Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) {
    result.error = errno_text("socket");
    return result;
  }
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (!peer_is_us(client.get())) {
      result.error = "the single-instance socket " + *path + " belongs to another user";
      return result;
    }
    char ack = 0;
    if (!write_all(client.get(), encode(self)) || !read_all(client.get(), &ack, 1) || ack != 'K') {
      result.error = "the running instance did not take the hand-over";
      return result;
    }
    result.outcome = Outcome::HandedOver;
    return result;
  }
  if (errno != ENOENT && errno != ECONNREFUSED) {
    result.error = errno_text(("connect " + *path).c_str());
    return result;
  }
  // Nobody listens: a stale file (if any) goes, and we listen.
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
  result.outcome = Outcome::Primary;
  result.listener.reset(new SingleInstance(server.release(), *path));
  return result;
}

SingleInstance::SingleInstance(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
}

SingleInstance::~SingleInstance() {
  if (stop_pipe_[1] >= 0) {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(stop_pipe_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  ::close(fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void SingleInstance::start(std::function<void(SecondStart)> on_start) {
  thread_ = std::thread([this, on_start = std::move(on_start)] { accept_loop(on_start); });
}

void SingleInstance::accept_loop(std::function<void(SecondStart)> on_start) {
  for (;;) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = ::poll(p, stop_pipe_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    Fd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    if (!peer_is_us(conn.get())) continue;
    unsigned char len[4];
    if (!read_all(conn.get(), reinterpret_cast<char*>(len), 4)) continue;
    std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) |
                    (std::size_t{len[2]} << 8) | len[3];
    if (n > kMaxMessage) continue;
    std::string body(n, '\0');
    if (!read_all(conn.get(), body.data(), n)) continue;
    auto start = decode(body);
    if (!start) continue;
    write_all(conn.get(), "K");
    conn.reset();
    try {
      on_start(std::move(*start));
    } catch (...) {
      // The listener's thread must not end on one hand-over's failure.
    }
  }
}

std::vector<std::string> launch_links(const std::vector<std::string>& args,
                                      const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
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
