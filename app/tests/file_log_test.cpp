#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <map>
#include <regex>
#include <thread>

#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace korvel_signing_agent_lib::logging {
namespace {

namespace fs = std::filesystem;
using korvel_test::read_file;
using korvel_test::StderrCapture;
using korvel_test::TempDir;
using korvel_test::write_file;

void write_line(FileLog& log, std::string_view line) {
  FileLogWriter writer = log.make_writer();
  EXPECT_FALSE(writer.write_all(line));
}

FileLog open_or_fail(const fs::path& path, std::uint64_t max_bytes = kMaxBytes) {
  auto log = FileLog::open(path, max_bytes);
  if (!log) throw std::runtime_error("open failed: " + log.error().message());
  return std::move(*log);
}

TEST(RotatedPathTest, AppendsTheGeneration) {
  EXPECT_EQ(rotated_path("/var/log/korvel/agent.log", 1), fs::path("/var/log/korvel/agent.log.1"));
  EXPECT_EQ(rotated_path("agent.log", 3), fs::path("agent.log.3"));
  EXPECT_EQ(rotated_path("/", 2), fs::path("/agent.log.2"));
  EXPECT_EQ(rotated_path("/tmp/x\xff.log", 2), fs::path("/tmp/x\xef\xbf\xbd.log.2"));
}

TEST(FileLogTest, OpenCreatesTheFolderChainAndAppends) {
  TempDir tmp;
  const fs::path path = tmp.path() / "one" / "two" / "agent.log";
  const mode_t old_mask = ::umask(022);
  auto log = FileLog::open(path);
  ::umask(old_mask);
  ASSERT_TRUE(log) << log.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "one" / "two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(log->written(), 0u);

  StderrCapture capture;
  write_line(*log, "um\n");
  write_line(*log, "dois\n");
  EXPECT_EQ(read_file(path), "um\ndois\n");
  EXPECT_EQ(capture.text(), "um\ndois\n");
  EXPECT_EQ(log->written(), 8u);

  // Reopening appends after what is there and counts it.
  auto again = open_or_fail(path);
  EXPECT_EQ(again.written(), 8u);
}

TEST(FileLogTest, OpenFailsUnderARegularFile) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  auto log = FileLog::open(tmp.path() / "file" / "agent.log");
  ASSERT_FALSE(log);
  EXPECT_TRUE(log.error());
}

// A symbolic link planted where the log file goes is not followed, whether it names an existing
// file or not: the open fails and the link's target stays as it was.
TEST(FileLogTest, OpenDoesNotFollowAPlantedLink) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  write_file(tmp.path() / "victim", "intacto\n");
  for (const fs::path& target : {tmp.path() / "victim", tmp.path() / "absent"}) {
    SCOPED_TRACE(target);
    fs::remove(path);
    fs::create_symlink(target, path);
    auto log = FileLog::open(path);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(read_file(tmp.path() / "victim"), "intacto\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST(FileLogTest, NearlyFullFileTakesOneMoreEventThenRotates) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  write_file(path, std::string(1'048'570, 'a'));
  FileLog log = open_or_fail(path);
  EXPECT_EQ(log.written(), 1'048'570u);
  StderrCapture capture;

  write_line(log, "primeira linha\n");  // carries the count past 1 MiB, still appended
  EXPECT_FALSE(fs::exists(rotated_path(path, 1)));
  EXPECT_EQ(fs::file_size(path), 1'048'570u + 15);

  write_line(log, "segunda\n");
  EXPECT_EQ(fs::file_size(rotated_path(path, 1)), 1'048'570u + 15);
  EXPECT_EQ(read_file(path), "segunda\n");
  EXPECT_EQ(log.written(), 8u);
  EXPECT_FALSE(fs::exists(rotated_path(path, 2)));
  EXPECT_EQ(capture.text(), "primeira linha\nsegunda\n");
}

TEST(FileLogTest, ExactlyFullFileIsRotatedByTheNextEvent) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  write_file(path, std::string(1'048'566, 'a'));
  FileLog log = open_or_fail(path);
  StderrCapture capture;
  write_line(log, "123456789\n");  // exactly 1,048,576 bytes now
  EXPECT_EQ(fs::file_size(path), kMaxBytes);
  EXPECT_FALSE(fs::exists(rotated_path(path, 1)));
  write_line(log, "x\n");
  EXPECT_EQ(fs::file_size(rotated_path(path, 1)), kMaxBytes);
  EXPECT_EQ(read_file(path), "x\n");
}

TEST(FileLogTest, RotationShiftsGenerationsAndDropsTheOldest) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  write_file(path, "current");
  write_file(rotated_path(path, 1), "gen1");
  write_file(rotated_path(path, 2), "gen2");
  write_file(rotated_path(path, 3), "gen3");
  FileLog log = open_or_fail(path, 4);
  StderrCapture capture;
  write_line(log, "new\n");
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_file(rotated_path(path, 1)), "current");
  EXPECT_EQ(read_file(rotated_path(path, 2)), "gen1");
  EXPECT_EQ(read_file(rotated_path(path, 3)), "gen2");
  EXPECT_FALSE(fs::exists(rotated_path(path, 4)));
}

TEST(FileLogTest, RotationWithOnlyTheCurrentFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  write_file(path, "current");
  FileLog log = open_or_fail(path, 4);
  StderrCapture capture;
  write_line(log, "new\n");
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(read_file(rotated_path(path, 1)), "current");
  EXPECT_FALSE(fs::exists(rotated_path(path, 2)));
  EXPECT_FALSE(fs::exists(rotated_path(path, 3)));
  EXPECT_EQ(capture.text(), "new\n");  // no message about the missing generations
}

TEST(FileLogTest, FailedReopenLeavesStandardErrorOnly) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "logs";
  const fs::path path = folder / "agent.log";
  FileLog log = open_or_fail(path, 4);
  StderrCapture capture;
  write_line(log, "one\n");
  fs::remove_all(folder);  // rotation cannot reopen, and creates no folder
  write_line(log, "two\n");
  write_line(log, "three\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(log.written(), 0u);
  EXPECT_EQ(capture.text(), "one\ntwo\nthree\n");
}

TEST(FileLogTest, FailedFileWriteStillReachesStandardError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  FileLog log = open_or_fail("/dev/full");
  StderrCapture capture;
  {
    FileLogWriter writer = log.make_writer();
    EXPECT_EQ(writer.write_all("perdida no arquivo\n"), std::errc::no_space_on_device);
  }
  EXPECT_EQ(capture.text(), "perdida no arquivo\n");
}

// A file size limit (RLIMIT_FSIZE, as a full disk would) takes only the start of a line. The cut
// line is taken back out of the file, so the next line starts where it began, and standard error
// (a pipe here, which no size limit touches) still gets every line whole. The limit is set in a
// child process, which reports by its exit status.
TEST(FileLogTest, LineCutByAFullDiskLeavesNoPartOfItBehind) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  const std::string first = "2025-03-14T09:26:53.589793Z  INFO primeira\n";
  const std::string cut = "2025-03-14T09:26:54.000000Z  WARN cortada pelo limite\n";
  const std::string next = "2025-03-14T09:26:55.000000Z  INFO seguinte\n";
  FileLog log = open_or_fail(path);
  int stderr_pipe[2];
  ASSERT_EQ(::pipe(stderr_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(stderr_pipe[1], STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    if (::getrlimit(RLIMIT_FSIZE, &old_limit) != 0) ::_exit(10);
    rlimit limit = old_limit;
    limit.rlim_cur = first.size() + 10;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(11);
    if (log.make_writer().write_all(first)) ::_exit(12);
    if (log.make_writer().write_all(cut) != std::errc::file_too_large) ::_exit(13);
    if (log.written() != first.size()) ::_exit(14);
    if (::setrlimit(RLIMIT_FSIZE, &old_limit) != 0) ::_exit(15);
    if (log.make_writer().write_all(next)) ::_exit(16);
    ::_exit(log.written() == first.size() + next.size() ? 0 : 17);
  }
  ::close(stderr_pipe[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string copied(4096, '\0');
  const ssize_t n = ::read(stderr_pipe[0], copied.data(), copied.size());
  ::close(stderr_pipe[0]);
  copied.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), first + next);
  EXPECT_EQ(copied, first + cut + next);
}

// Eight threads log at once across several rotations: every line is whole, and the files read
// from the oldest generation to the current one hold exactly the standard-error stream.
TEST(FileLogTest, ConcurrentEventsKeepTheirOrderAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  const auto event_for = [](int thread, int i) {
    return log::Event{log::Level::Info,
                      "korvel_sign_core::flow",
                      "evento concorrente",
                      {{"thread", thread},
                       {"i", log::Display{fmt::format("{:04}", i)}},
                       {"pad", std::string(40, 'p')}}};
  };
  std::string sample;
  format_line(sample, event_for(0, 0), std::chrono::system_clock::now(), false);
  const std::uint64_t line_size = sample.size();
  // Rotate every 340 lines: three rotations, no generation dropped.
  const std::uint64_t max_bytes = 340 * line_size;
  ASSERT_LT(kThreads * kPerThread * line_size, 4 * max_bytes);

  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  std::string captured;
  {
    StderrCapture capture;
    auto subscriber = std::make_shared<LogSubscriber>(Filter::from_variable("info"),
                                                      open_or_fail(path, max_bytes));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) subscriber->event(event_for(t, i));
      });
    }
    for (auto& th : threads) th.join();
    captured = capture.text();
  }

  ASSERT_TRUE(fs::exists(rotated_path(path, 3)));
  const std::string files = read_file(rotated_path(path, 3)) + read_file(rotated_path(path, 2)) +
                            read_file(rotated_path(path, 1)) + read_file(path);
  EXPECT_EQ(files, captured);

  const std::regex whole(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO evento concorrente thread=(\d) i=(\d{4}) pad="p{40}")");
  std::map<int, int> next;
  std::size_t lines = 0;
  std::istringstream in(files);
  for (std::string line; std::getline(in, line); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int thread = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[thread]++) << "thread " << thread;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace korvel_signing_agent_lib::logging
