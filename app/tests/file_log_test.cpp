#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <map>
#include <optional>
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

// A process that writes numbered lines of its own to `path`, under `limit` bytes of file size
// when given, once the pipe `go` is closed. It ends with the number of lines written whole.
pid_t start_writer(const fs::path& path, std::optional<rlim_t> limit, char tag, int count,
                   std::size_t pad, const int (&go)[2]) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::close(go[1]);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::signal(SIGXFSZ, SIG_IGN);
  if (limit) {
    const rlimit lim{*limit, *limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(255);
  }
  char byte = 0;
  if (::read(go[0], &byte, 1) != 0) ::_exit(254);
  auto log = FileLog::open(path);
  if (!log) ::_exit(253);
  int whole = 0;
  for (int i = 0; i < count; ++i) {
    const std::string line = fmt::format("{}{:03} {}\n", tag, i, std::string(pad, tag));
    if (!log->make_writer().write_all(line)) ++whole;
  }
  ::_exit(whole);
}

// Two processes append to one file while one of them meets its file-size limit: the line it cut
// is taken back out without taking any of the other's lines with it. The other process's limit
// is higher, so its lines still fit after the first one's last line was cut; one round may or may
// not catch the other's line between the cut write and its cut-back, so there are many.
TEST(FileLogTest, ACutLineNeverTakesAnotherProcesssLineWithIt) {
  constexpr int kRounds = 40;
  constexpr int kSmallLines = 40;
  constexpr int kBigLines = 150;
  constexpr std::size_t kRoom = 3000;
  const std::regex whole(R"((a\d{3} a{90})|(b\d{3} b{50}))");
  TempDir tmp;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path path = tmp.path() / fmt::format("agent-{}.log", round);
    const std::string before(kRoom - 500, '.');
    write_file(path, before + "\n");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t small = start_writer(path, kRoom, 'a', kSmallLines, 90, go);
    const pid_t big = start_writer(path, 1 << 20, 'b', kBigLines, 50, go);
    ASSERT_GT(small, 0);
    ASSERT_GT(big, 0);
    ::close(go[0]);
    ::close(go[1]);
    int small_status = 0;
    int big_status = 0;
    ASSERT_EQ(::waitpid(small, &small_status, 0), small);
    ASSERT_EQ(::waitpid(big, &big_status, 0), big);
    ASSERT_TRUE(WIFEXITED(small_status) && WIFEXITED(big_status));
    const int small_whole = WEXITSTATUS(small_status);
    ASSERT_LT(small_whole, kSmallLines) << "the limit cut no line";
    ASSERT_EQ(WEXITSTATUS(big_status), kBigLines);

    const std::string text = read_file(path);
    ASSERT_TRUE(text.starts_with(before + "\n"));
    std::istringstream in(text.substr(before.size() + 1));
    int small_seen = 0;
    int big_seen = 0;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << "round " << round << ": " << line;
      ++(m[1].matched ? small_seen : big_seen);
    }
    EXPECT_EQ(small_seen, small_whole) << "round " << round;
    EXPECT_EQ(big_seen, kBigLines) << "round " << round;
  }
}

#ifdef KORVEL_TEST_WINDOW_PROGRAM
// The agent's own program, under a file-size limit that leaves its log no room for the line it
// writes, goes on instead of being killed by the limit's signal, and the file keeps whole lines.
// (A start that met an agent which did not answer writes one line and ends.)
TEST(FileLogTest, TheAgentOutlivesAFileSizeLimit) {
  TempDir tmp;
  const fs::path path = tmp.path() / "agent.log";
  const std::string before = "2025-03-14T09:26:53.589793Z  INFO anterior\n";
  write_file(path, before);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{before.size() + 16, before.size() + 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(1);
    ::setenv(kDirVariable, tmp.path().c_str(), 1);
    ::unsetenv(kFilterVariable);
    ::setenv("KORVEL_HANDOVER_UNANSWERED", "sem resposta", 1);
    ::execl(KORVEL_TEST_WINDOW_PROGRAM, KORVEL_TEST_WINDOW_PROGRAM, nullptr);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_EQ(read_file(path), before);
}
#endif

}  // namespace
}  // namespace korvel_signing_agent_lib::logging
