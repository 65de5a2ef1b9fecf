#include "korvel_shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace {

namespace fs = std::filesystem;
using korvel_shell::SecondStart;
using korvel_shell::SingleInstance;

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

TEST_F(SingleInstanceTest, AnOpenRuntimeFolderIsNotUsed) {
  ::chmod(dir_.c_str(), 0755);
  std::string error;
  auto path = SingleInstance::socket_path(id_, &error);
  ASSERT_TRUE(path) << error;
  std::string fallback = "/tmp/korvel-shell-" + std::to_string(::getuid()) + "/";
  EXPECT_EQ(path->rfind(fallback, 0), 0u) << *path;
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(SingleInstanceWire, EncodesAndDecodes) {
  SecondStart s{{"prog", "korvel-sign://x"}, "/home/ana"};
  std::string wire = SingleInstance::encode(s);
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

}  // namespace
