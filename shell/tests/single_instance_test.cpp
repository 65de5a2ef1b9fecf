#include "korvel_shell/single_instance.hpp"

#include "korvel_shell/hand_over.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using korvel_shell::SecondStart;
using korvel_shell::SingleInstance;

// The wire form of a hand-over as nlohmann's writer makes it: a 4-byte big-endian length and the
// JSON object {"args": [...], "cwd": "..."}, bytes that are not UTF-8 as U+FFFD.
std::string encode(const SecondStart& start) {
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

// One hand-over through the C client, as the launcher makes it: an attempt with a deadline and
// nothing more (no lock, no listening in the running instance's place).
struct LauncherAttempt {
  korvel_hand_over_result result = KORVEL_HAND_OVER_FAILED;
  std::string error;
};
LauncherAttempt launcher_hand_over(const std::string& identifier, const SecondStart& self,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  char path[sizeof(sockaddr_un{}.sun_path)];
  char error[KORVEL_HAND_OVER_ERROR_SIZE] = "";
  if (korvel_socket_path(identifier.c_str(), path, sizeof path, error, sizeof error) != 0) {
    return {KORVEL_HAND_OVER_FAILED, error};
  }
  std::vector<const char*> args;
  for (const auto& a : self.args) args.push_back(a.c_str());
  std::vector<char> message(korvel_hand_over_room(args.data(), args.size(), self.cwd.c_str()));
  const std::size_t size =
      korvel_hand_over_write(message.data(), args.data(), args.size(), self.cwd.c_str());
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ms = limit.count();
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += (ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000;
  }
  const std::string limit_text = std::to_string(ms) + " ms";
  const korvel_hand_over_result result = korvel_hand_over_attempt(
      path, message.data(), size, &deadline, limit_text.c_str(), error, sizeof error);
  return {result, error};
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::optional<std::string> old_runtime_;
  const std::string id_ = "br.com.korvel.si-test-" + std::to_string(::getpid());
};

TEST_F(SingleInstanceTest, ASecondStartHandsOverItsArguments) {
  auto first = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  std::string path = dir_ + "/" + id_ + ".sock";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::promise<SecondStart> got;
  first.listener->start([&got](SecondStart s) { got.set_value(std::move(s)); });
  SecondStart self{{"prog", "korvel-sign://abrir?t=1", "--dev", "ç"}, "/home/ana"};
  auto second = SingleInstance::acquire(id_, self);
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::HandedOver) << second.error;
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  SecondStart received = future.get();
  EXPECT_EQ(received.args, self.args);
  EXPECT_EQ(received.cwd, self.cwd);

  first.listener.reset();
  EXPECT_FALSE(fs::exists(path)) << "the socket file is removed at the end";
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
  std::string path = dir_ + "/" + id_ + ".sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // the file stays, nobody listens
  ASSERT_TRUE(fs::exists(path));

  auto first = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  EXPECT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
}

// A stand-in for a running instance that never takes a hand-over, listening at `path`.
class Unanswering {
 public:
  enum class Mode { AcceptsAndIsSilent, NeverAccepts, QueueFull };

  Unanswering(const std::string& path, Mode mode) : path_(path) {
    server_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    EXPECT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(server_, mode == Mode::QueueFull ? 0 : 4), 0);
    if (mode == Mode::AcceptsAndIsSilent) {
      silent_ = std::thread([this] {
        int conn = ::accept(server_, nullptr, nullptr);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return stop_; });
        if (conn >= 0) ::close(conn);
      });
    } else if (mode == Mode::QueueFull) {
      // Fill the queue: a non-blocking connect is refused with EAGAIN once it is full.
      for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          EXPECT_EQ(errno, EAGAIN);
          ::close(fd);
          break;
        }
        queued_.push_back(fd);
      }
    }
  }
  ~Unanswering() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    done_.notify_all();
    ::shutdown(server_, SHUT_RDWR);  // an accept still waiting returns
    if (silent_.joinable()) silent_.join();
    for (int fd : queued_) ::close(fd);
    ::close(server_);
    ::unlink(path_.c_str());
  }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    return addr;
  }
  std::string path_;
  int server_ = -1;
  std::vector<int> queued_;
  std::thread silent_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
};

// A running instance that does not take the hand-over in time: the later start learns so
// within its limit, and neither hands over nor becomes a second running instance.
TEST_F(SingleInstanceTest, ARunningInstanceThatDoesNotAnswerEndsTheLaterStartInTime) {
  using Mode = Unanswering::Mode;
  for (Mode mode : {Mode::AcceptsAndIsSilent, Mode::NeverAccepts, Mode::QueueFull}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Unanswering running(dir_ + "/" + id_ + ".sock", mode);
    const auto started = std::chrono::steady_clock::now();
    auto second = SingleInstance::acquire(id_, SecondStart{{"prog", "korvel-sign:x"}, "/"},
                                          std::chrono::milliseconds(400));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.outcome, SingleInstance::Outcome::NoAnswer) << second.error;
    EXPECT_FALSE(second.listener);
    EXPECT_FALSE(second.error.empty());
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
  }
}

// A bare listening socket at `path` (standing in for a running instance), or -1.
int listen_at(const std::string& path) {
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server, 4) != 0) {
    ::close(server);
    return -1;
  }
  return server;
}

TEST_F(SingleInstanceTest, AnInstanceThatEndsDuringTheHandOverLeavesTheLaterStartRunning) {
  const std::string path = dir_ + "/" + id_ + ".sock";
  const int server = listen_at(path);
  ASSERT_GE(server, 0);
  // It takes the connection, then ends without an answer: socket file and listener gone first.
  std::thread ending([server, path] {
    int conn = ::accept(server, nullptr, nullptr);
    ::unlink(path.c_str());
    ::close(server);
    if (conn >= 0) ::close(conn);
  });
  auto later = SingleInstance::acquire(id_, SecondStart{{"prog", "korvel-sign:x"}, "/"},
                                       std::chrono::milliseconds(2000));
  ending.join();
  EXPECT_EQ(later.outcome, SingleInstance::Outcome::Primary) << later.error;
  EXPECT_TRUE(later.listener);
}

// The launcher's quick path: it hands over to a running instance, and otherwise leaves
// everything (the socket, the lock, becoming the running instance) to acquire().
TEST_F(SingleInstanceTest, TheLaunchersHandOverOnlyEverHandsOver) {
  const std::string path = dir_ + "/" + id_ + ".sock";
  const SecondStart self{{"prog", "korvel-sign://abrir?t=2"}, "/home/ana"};

  auto nobody = launcher_hand_over(id_, self);
  EXPECT_EQ(nobody.result, KORVEL_HAND_OVER_NOBODY) << nobody.error;
  EXPECT_FALSE(fs::exists(path)) << "it does not listen in the running instance's place";

  {
    using Mode = Unanswering::Mode;
    for (Mode mode : {Mode::AcceptsAndIsSilent, Mode::QueueFull}) {
      SCOPED_TRACE(static_cast<int>(mode));
      Unanswering running(path, mode);
      const auto started = std::chrono::steady_clock::now();
      auto silent = launcher_hand_over(id_, self, std::chrono::milliseconds(300));
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(silent.result, KORVEL_HAND_OVER_NO_ANSWER);
      EXPECT_FALSE(silent.error.empty());
      EXPECT_LT(took, std::chrono::milliseconds(2000));
    }
  }

  auto first = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  std::promise<SecondStart> got;
  first.listener->start([&got](SecondStart s) { got.set_value(std::move(s)); });
  auto taken = launcher_hand_over(id_, self);
  EXPECT_EQ(taken.result, KORVEL_HAND_OVER_TAKEN) << taken.error;
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const SecondStart received = future.get();
  EXPECT_EQ(received.args, self.args);
  EXPECT_EQ(received.cwd, self.cwd);
}

TEST_F(SingleInstanceTest, TheLaunchersHandOverLeavesAnEndingInstanceToTheFullStart) {
  const std::string path = dir_ + "/" + id_ + ".sock";
  const int server = listen_at(path);
  ASSERT_GE(server, 0);
  std::thread ending([server] {
    int conn = ::accept(server, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
  });
  auto closed = launcher_hand_over(id_, SecondStart{{"prog", "korvel-sign:x"}, "/"},
                                   std::chrono::milliseconds(2000));
  ending.join();
  ::close(server);
  EXPECT_EQ(closed.result, KORVEL_HAND_OVER_CLOSED) << closed.error;
}

TEST_F(SingleInstanceTest, AStartThatHoldsTheLockTooLongEndsTheNextOneInTime) {
  std::string lock_path = dir_ + "/" + id_ + ".sock.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  // flock locks belong to the open file description: a second one in this process contends.
  auto second =
      SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"}, std::chrono::milliseconds(300));
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::NoAnswer) << second.error;
  ::close(lock);
  auto after = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  EXPECT_EQ(after.outcome, SingleInstance::Outcome::Primary) << after.error;
}

TEST_F(SingleInstanceTest, MalformedHandOversAreIgnored) {
  auto first = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  std::promise<SecondStart> got;
  first.listener->start([&got](SecondStart s) { got.set_value(std::move(s)); });

  auto send_raw = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ + "/" + id_ + ".sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    char c;
    ::recv(fd, &c, 1, 0);  // closed without an acknowledgement
    ::close(fd);
  };
  auto frame = [](const std::string& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                    static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    return out + body;
  };
  send_raw(std::string("\xff\xff\xff\xff", 4));     // too long
  send_raw(frame("[1,2]"));                         // not the object
  send_raw(frame(R"({"args":[1],"cwd":"/tmp"})"));  // not strings
  send_raw(frame("{\"args\":"));                    // not JSON
  auto second = SingleInstance::acquire(id_, SecondStart{{"prog", "x"}, "/w"});
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::HandedOver);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().args, (std::vector<std::string>{"prog", "x"}));
}

TEST_F(SingleInstanceTest, AcquireFailsWhenTheWakeUpPipeCannotBeMade) {
  // Out of descriptors just before the pipe (the lock file and the listening socket fit, the
  // pipe's two ends do not): an instance that listened without it could never stop. In a child
  // process, whose descriptor limit is lowered.
  const std::string path = dir_ + "/" + id_ + ".sock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    if (filler.size() < 4) ::_exit(11);
    // Free: the lock file, the probing client (closed again) and the listening socket.
    for (int i = 0; i < 3; ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    auto failed = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
    if (failed.outcome != SingleInstance::Outcome::Failed) ::_exit(12);
    if (failed.error.rfind("pipe2: ", 0) != 0) ::_exit(13);
    if (fs::exists(path)) ::_exit(14);  // no socket file left behind
    // One descriptor more, and the same start listens (and can be stopped).
    ::close(filler.back());
    filler.pop_back();
    auto primary = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
    if (primary.outcome != SingleInstance::Outcome::Primary) ::_exit(15);
    // The sanitizers' own checks need descriptors too.
    for (int fd : filler) ::close(fd);
    primary.listener->start([](SecondStart) {});
    primary.listener.reset();
    ::_exit(fs::exists(path) ? 16 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SingleInstanceTest, APausedInstanceKeepsLaterStartsWaitingAndResumes) {
  auto first = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  std::promise<SecondStart> got;
  first.listener->start([&got](SecondStart s) { got.set_value(std::move(s)); });
  first.listener->pause();
  // Paused: a later start is neither taken nor made the running instance.
  auto waiting = std::async(std::launch::async, [this] {
    return SingleInstance::acquire(id_, SecondStart{{"prog", "korvel-sign://x"}, "/"});
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first.listener->resume();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get().outcome, SingleInstance::Outcome::HandedOver);
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().args, (std::vector<std::string>{"prog", "korvel-sign://x"}));
}

TEST_F(SingleInstanceTest, AnOpenRuntimeFolderIsNotUsed) {
  ::chmod(dir_.c_str(), 0755);
  auto path = SingleInstance::socket_path(id_);
  ASSERT_TRUE(path) << path.error();
  std::string fallback = "/tmp/korvel-shell-" + std::to_string(::getuid()) + "/";
  EXPECT_EQ(path->rfind(fallback, 0), 0u) << *path;
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

// A private runtime folder too deep for the socket's name (a socket path holds at most 107
// bytes) gives way to the short folder in /tmp: the single instance stays on, and a later start
// still hands its arguments over. A folder with room to spare keeps the socket.
TEST_F(SingleInstanceTest, ARuntimeFolderTooDeepForTheSocketGivesWayToAShortOne) {
  const std::string name = id_ + ".sock";
  const std::size_t room = sizeof(sockaddr_un{}.sun_path) - 1;  // without the final NUL
  // Exactly one byte too long, and exactly long enough.
  const std::string deep = dir_ + "/" + std::string(room - dir_.size() - 2 - name.size() + 1, 'd');
  const std::string fits = dir_ + "/" + std::string(room - dir_.size() - 2 - name.size(), 'f');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fits.c_str(), 0700), 0);

  ::setenv("XDG_RUNTIME_DIR", fits.c_str(), 1);
  auto path = SingleInstance::socket_path(id_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, fits + "/" + name);
  EXPECT_EQ(path->size(), room);

  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  path = SingleInstance::socket_path(id_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, "/tmp/korvel-shell-" + std::to_string(::getuid()) + "/" + name);

  auto first = SingleInstance::acquire(id_, SecondStart{{"prog"}, "/"});
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary) << first.error;
  std::promise<SecondStart> got;
  first.listener->start([&got](SecondStart s) { got.set_value(std::move(s)); });
  auto second = SingleInstance::acquire(id_, SecondStart{{"prog", "korvel-sign:x"}, "/"});
  EXPECT_EQ(second.outcome, SingleInstance::Outcome::HandedOver) << second.error;
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().args, (std::vector<std::string>{"prog", "korvel-sign:x"}));
}

TEST(SingleInstanceWire, EncodesAndDecodes) {
  SecondStart s{{"prog", "korvel-sign://x"}, "/home/ana"};
  std::string wire = encode(s);
  ASSERT_GT(wire.size(), 4u);
  std::size_t n = (std::size_t(static_cast<unsigned char>(wire[0])) << 24) |
                  (std::size_t(static_cast<unsigned char>(wire[1])) << 16) |
                  (std::size_t(static_cast<unsigned char>(wire[2])) << 8) |
                  static_cast<unsigned char>(wire[3]);
  EXPECT_EQ(n, wire.size() - 4);
  auto back = SingleInstance::decode(wire.substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, s.args);
  EXPECT_EQ(back->cwd, s.cwd);
  for (const char* bad : {"", "{}", R"({"args":"x","cwd":"/"})", R"({"args":[],"cwd":1})", "[]"}) {
    EXPECT_FALSE(SingleInstance::decode(bad)) << bad;
  }
}

// The launcher (C) writes the hand-over itself: byte for byte what nlohmann's writer writes, so
// that the listener reads every argument as sent, and bytes that are not UTF-8 as U+FFFD.
TEST(SingleInstanceWire, TheLaunchersWireIsTheListenersOwn) {
  const std::vector<SecondStart> starts = {
      {{"prog"}, ""},
      {{"/opt/korvel/bin/korvel-signing-agent", "korvel-sign://sign?origin=x&request=1"}, "/"},
      {{"a\"quoted\" \\ back", "tab\tnew\nline\r\b\f\x01\x1f\x7f",
        "/\u00e7\u00e3o \u20ac \U0001F600"},
       "/home/jo\u00e3o"},
      {{"\xff", "\xe0\x80z", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "ok\xc3"}, "\xc0\xaf"},
  };
  for (const auto& start : starts) {
    std::vector<const char*> args;
    for (const auto& a : start.args) args.push_back(a.c_str());
    std::size_t size = 0;
    char* wire = korvel_hand_over_encode(args.data(), args.size(), start.cwd.c_str(), &size);
    ASSERT_NE(wire, nullptr);
    const std::string launcher(wire, size);
    std::free(wire);
    EXPECT_EQ(launcher, encode(start)) << start.args.back();
    EXPECT_TRUE(SingleInstance::decode(launcher.substr(4))) << start.args.back();
  }
}

TEST(LaunchLinks, AreTheArgumentsOfTheSchemes) {
  std::vector<std::string> args = {"korvel-sign:program-path",
                                   "korvel-sign://abrir?t=1",
                                   "--dev",
                                   "KORVEL-SIGN://upper",
                                   "korvel-sig:x",
                                   "korvel-sign",
                                   "https://x",
                                   "korvel-sign:"};
  EXPECT_EQ(
      korvel_shell::launch_links(args, {"korvel-sign"}),
      (std::vector<std::string>{"korvel-sign://abrir?t=1", "KORVEL-SIGN://upper", "korvel-sign:"}));
  EXPECT_TRUE(korvel_shell::launch_links(args, {}).empty());
}

TEST(LaunchLinks, TheValueOfAnOptionIsNeverALink) {
  const std::vector<std::string> options = {"--request-url"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {{"prog", "--request-url", "korvel-sign:dev"}, {}},
      {{"prog", "--request-url", "korvel-sign:dev", "korvel-sign:link"}, {"korvel-sign:link"}},
      {{"prog", "korvel-sign:link", "--request-url"}, {"korvel-sign:link"}},
      // The program's position is searched for the option too.
      {{"--request-url", "korvel-sign:dev", "korvel-sign:link"}, {"korvel-sign:link"}},
      // An option given as a value is that value, not an option.
      {{"prog", "--request-url", "--request-url", "korvel-sign:link"}, {"korvel-sign:link"}},
      {{"prog", "--request-url", "a", "--request-url", "korvel-sign:b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(korvel_shell::launch_links(c.args, {"korvel-sign"}, options), c.links);
  }
}

}  // namespace
