// Restarting into a new version: the arguments it keeps, the exec from an installed update, and
// a failed exec that leaves this agent the single instance. The update comes from the updater's
// fixture (the fake service as the update server, a throw-away installation).

#include "korvel_shell/restart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "korvel_shell/single_instance.hpp"
#include "updater_fixture.hpp"

namespace korvel_shell {
namespace {

namespace fs = std::filesystem;
using korvel_update_test::good_package;
using korvel_update_test::read_file;
using korvel_update_test::tar_gz;
using korvel_update_test::UpdaterTest;
using korvel_update_test::write_file;
using ::testing::StartsWith;

TEST(Restart, DropsTheLaunchLinksAlreadyHandled) {
  const std::vector<std::string> args = {"/opt/k/bin/agent", "--dev", "korvel-sign://sign?a=1",
                                         "KORVEL-SIGN:x",    "outro", "korvel-sign://sign?a=1"};
  EXPECT_EQ(restart_arguments(args, {"korvel-sign"}),
            (std::vector<std::string>{"/opt/k/bin/agent", "--dev", "outro"}));
  EXPECT_EQ(restart_arguments(args, {}), args);
  // An option's value stays with its option, link or not.
  const std::vector<std::string> dev = {"/opt/k/bin/agent", "--request-url", "korvel-sign:a",
                                        "korvel-sign:b"};
  EXPECT_EQ(restart_arguments(dev, {"korvel-sign"}, {"--request-url"}),
            (std::vector<std::string>{"/opt/k/bin/agent", "--request-url", "korvel-sign:a"}));
}

// A private runtime folder for the single-instance socket; the socket path of `identifier`.
std::string use_runtime_folder(const fs::path& runtime, const std::string& identifier) {
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0700));
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto socket = SingleInstance::socket_path(identifier);
  EXPECT_TRUE(socket) << socket.error();
  return socket ? *socket : "";
}

TEST_F(UpdaterTest, InstallsAndRestartsIntoTheNewVersion) {
  const std::string package = tar_gz(good_package());
  const auto record = offer(package, sign(package, false));
  const auto updater = this->updater();
  ASSERT_TRUE(updater.download_and_install(record));

  const std::string identifier = "br.com.korvel.test.updater-" + std::to_string(::getpid());
  const auto socket = use_runtime_folder(tmp.path / "run", identifier);
  const fs::path out = tmp.path / "restarted.txt";
  const fs::path done = tmp.path / "done";
  ::setenv("KORVEL_TEST_OUT", out.c_str(), 1);
  ::setenv("KORVEL_TEST_DONE", done.c_str(), 1);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The running agent: it holds the socket, then restarts.
    auto acquired = SingleInstance::acquire(identifier, SecondStart{{"agent"}, "/"});
    if (acquired.outcome != SingleInstance::Outcome::Primary || !fs::exists(socket)) ::_exit(3);
    acquired.listener->start([](SecondStart) {});
    restart_process(acquired.listener.get(), updater.executable(),
                    {"/opt/korvel-signing-agent/bin/korvel-signing-agent", "--dev",
                     "korvel-sign://sign?origin=x&request=y", "--outro"},
                    {"korvel-sign"});
    ::_exit(4);  // not replaced
  }
  for (int i = 0; i < 500 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(read_file(out), "version 0.2.0|--dev --outro\n");
  // While the new version runs, the old one's socket is gone with the exec: the new version
  // takes its place (the file left is stale).
  auto taken = SingleInstance::acquire(identifier, SecondStart{{"agent"}, "/"},
                                       std::chrono::milliseconds(2000));
  EXPECT_EQ(taken.outcome, SingleInstance::Outcome::Primary) << taken.error;
  write_file(done, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UpdaterTest, ARestartThatFailsKeepsTheSingleInstance) {
  const std::string identifier = "br.com.korvel.test.restart-" + std::to_string(::getpid());
  const auto socket = use_runtime_folder(tmp.path / "run", identifier);
  auto acquired = SingleInstance::acquire(identifier, SecondStart{{"agent"}, "/"});
  ASSERT_EQ(acquired.outcome, SingleInstance::Outcome::Primary) << acquired.error;
  std::promise<SecondStart> got;
  acquired.listener->start([&got](SecondStart s) { got.set_value(std::move(s)); });

  const fs::path missing = install / "bin" / "no-such-agent";
  const std::string why =
      restart_process(acquired.listener.get(), missing, {"agent", "--dev"}, {"korvel-sign"});
  EXPECT_THAT(why, StartsWith("não foi possível iniciar " + missing.string() + ": "));

  // The next link still reaches this agent rather than starting a second one.
  const SecondStart later{{"agent", "korvel-sign://sign?origin=x&request=z"}, "/"};
  auto handed = SingleInstance::acquire(identifier, later, std::chrono::milliseconds(5000));
  EXPECT_EQ(handed.outcome, SingleInstance::Outcome::HandedOver) << handed.error;
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get().args, later.args);
  EXPECT_TRUE(fs::exists(socket));
}

}  // namespace
}  // namespace korvel_shell
