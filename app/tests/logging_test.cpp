/*
 * Checks logging from the filter text to the bytes written: which level and target pairs a filter
 * value lets through, how an event becomes one escaped line, where the log folder lies and which
 * sink a built subscriber uses. line_of renders events at the fixed instant kWhen, so expected
 * lines can be compared byte for byte. The folder and sink tests change environment variables and
 * standard error, which the whole process shares, so the scoped helpers must be in place before
 * the call that reads them and are undone when they leave scope.
 */
#include "korvel_signing_agent_lib/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <regex>
#include <thread>

#include "support/log_capture.hpp"

namespace korvel_signing_agent_lib::logging {
namespace {

using korvel_test::ScopedEnv;
using korvel_test::StderrCapture;
using korvel_test::TempDir;
using Level = log::Level;
using namespace std::chrono;

constexpr std::string_view kProvider = "korvel_sign_core::pkcs11::provider";
constexpr std::string_view kFlow = "korvel_sign_core::flow";
constexpr std::string_view kCommands = "korvel_signing_agent_lib::commands";

// One row: the variable's value, an event's level and target, and whether that event must pass. A
// value of nullopt means unset, which is not the same as empty.
struct FilterCase {
  std::optional<std::string> value;
  Level level;
  std::string_view target;
  bool passes;
};

TEST(LogFilterTest, Table) {
  const std::vector<FilterCase> cases = {
      // Unset: info for everyone.
      {std::nullopt, Level::Info, kFlow, true},
      {std::nullopt, Level::Error, kCommands, true},
      {std::nullopt, Level::Debug, kProvider, false},
      // A bare level.
      {"debug", Level::Debug, kProvider, true},
      {"debug", Level::Trace, kProvider, false},
      {"DEBUG", Level::Debug, kFlow, true},
      {" trace ", Level::Trace, kFlow, true},
      // A target directive selects by prefix; other targets match nothing.
      {"korvel_sign_core::pkcs11=debug", Level::Debug, kProvider, true},
      {"korvel_sign_core::pkcs11=debug", Level::Trace, kProvider, false},
      {"korvel_sign_core::pkcs11=debug", Level::Error, kFlow, false},
      {"info,korvel_sign_core::pkcs11=debug", Level::Debug, kProvider, true},
      {"info,korvel_sign_core::pkcs11=debug", Level::Debug, kFlow, false},
      {"info,korvel_sign_core::pkcs11=debug", Level::Info, kFlow, true},
      // The longest matching target wins, whatever the order.
      {"korvel_sign_core::pkcs11=warn,korvel_sign_core=trace", Level::Info, kProvider, false},
      {"korvel_sign_core::pkcs11=warn,korvel_sign_core=trace", Level::Trace, kFlow, true},
      {"trace,korvel_signing_agent_lib=off", Level::Error, kCommands, false},
      {"trace,korvel_signing_agent_lib=off", Level::Trace, kFlow, true},
      // A later directive for the same target replaces the earlier one.
      {"debug,info", Level::Debug, kFlow, false},
      // One malformed directive: the whole value is ignored and the filter is "info".
      {"debug,korvel_sign_core=loud", Level::Debug, kProvider, false},
      {"debug,korvel_sign_core=loud", Level::Info, kProvider, true},
      {"verbose", Level::Info, kFlow, true},
      {"=debug", Level::Debug, kFlow, false},
      {"korvel sign=debug", Level::Debug, kFlow, false},
      {"korvel_sign_core=", Level::Info, kFlow, true},
      // Not valid UTF-8: "info".
      {"debug\xff", Level::Debug, kFlow, false},
      {"debug\xff", Level::Info, kFlow, true},
      // Set but empty: nothing at all.
      {"", Level::Error, kFlow, false},
      {"", Level::Error, "", false},
      {"off", Level::Error, kFlow, false},
  };
  for (const auto& c : cases) {
    // An absent value stays nullopt instead of becoming an empty view, because unset gives the
    // info filter while empty lets nothing pass.
    const Filter filter =
        Filter::from_variable(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.passes)
        << "value " << (c.value ? "\"" + *c.value + "\"" : "unset") << ", level "
        << static_cast<int>(c.level) << ", target " << c.target;
  }
}

TEST(LogFilterTest, MaxLevelAndEnvironment) {
  EXPECT_EQ(Filter::from_variable(std::nullopt).max_level(), Level::Info);
  // The maximum is the most verbose level of the directives, even if it holds for one target: warn
  // with flow=trace gives Trace.
  EXPECT_EQ(Filter::from_variable("warn,korvel_sign_core::flow=trace").max_level(), Level::Trace);
  // nullopt tells that no level can pass; the empty value and "off" both lead to it.
  EXPECT_EQ(Filter::from_variable("").max_level(), std::nullopt);
  EXPECT_EQ(Filter::from_variable("off").max_level(), std::nullopt);
  // parse reports a malformed directive to its caller, whereas from_variable turns the same
  // failure into the info filter.
  EXPECT_FALSE(Filter::parse("debug,,korvel_sign_core=bogus"));

  ScopedEnv env(kFilterVariable, "korvel_sign_core::pkcs11=debug");
  EXPECT_TRUE(Filter::from_env().enabled(Level::Debug, kProvider));
  // Without a bare level there is no default for other targets, so even Info is refused here.
  EXPECT_FALSE(Filter::from_env().enabled(Level::Info, kFlow));
}

// 2025-03-14T09:26:53.589793Z
const system_clock::time_point kWhen =
    system_clock::time_point(seconds(1741944413)) + microseconds(589793);

// Renders one event into an empty string at kWhen rather than at the current time; the result
// includes the closing newline.
std::string line_of(const log::Event& event, bool color = false) {
  std::string out;
  format_line(out, event, kWhen, color);
  return out;
}

TEST(LogFormatTest, StartupLine) {
  const log::Event event{Level::Info,
                         "korvel_signing_agent_lib",
                         "Korvel Signing Agent iniciado",
                         {{"version", "0.1.3"}, {"dev", false}, {"log", "/tmp/logs/agent.log"}}};
  EXPECT_EQ(line_of(event),
            "2025-03-14T09:26:53.589793Z  INFO Korvel Signing Agent iniciado version=\"0.1.3\" "
            "dev=false log=\"/tmp/logs/agent.log\"\n");
}

TEST(LogFormatTest, LevelsAreRightAligned) {
  // Names of four letters carry a leading blank, so the level fills five columns and messages
  // start at the same place.
  const std::pair<Level, std::string_view> levels[] = {{Level::Error, "ERROR"},
                                                       {Level::Warn, " WARN"},
                                                       {Level::Info, " INFO"},
                                                       {Level::Debug, "DEBUG"},
                                                       {Level::Trace, "TRACE"}};
  for (const auto& [level, text] : levels) {
    EXPECT_EQ(line_of({level, "t", "m", {}}),
              "2025-03-14T09:26:53.589793Z " + std::string(text) + " m\n");
  }
}

TEST(LogFormatTest, MessageEscapesEveryControl) {
  // A control is written from its code point, not its bytes: U+0085 is stored as c2 85 and comes
  // out as \x85. Tab, newline and carriage return have short forms instead.
  std::string message = "a\x1b[31mb\x07\x08\x0c\x7f\xc2\x85\xc2\x9f tab\tline\ncr\r\x01\x1f";
  // The NUL is appended separately, since a string built from a literal would end at it.
  message.push_back('\0');
  // The line and paragraph separators U+2028 and U+2029 are escaped even in bare text, while
  // U+202E stays. The backslash already in the text is not doubled, unlike in a quoted value.
  message += "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae end\xc3\xa9\\n";
  EXPECT_EQ(line_of({Level::Warn, "t", message, {}}),
            "2025-03-14T09:26:53.589793Z  WARN a\\x1b[31mb\\x07\\x08\\x0c\\x7f\\x85\\x9f "
            "tab\\tline\\ncr\\r\\x01\\x1f\\x00\\u{2028}\\u{2029}\xe2\x80\xae end\xc3\xa9\\n\n");
}

// The bidirectional isolates (U+2066 to U+2069), the other bidirectional controls and the byte
// order mark are invisible, and the first ones reorder whatever follows them on the line: in a
// service's text they could make a line read as something else. Inside quoted texts they are
// escaped; the message and display values are bare text and keep them as they are.
TEST(LogFormatTest, BidiIsolatesAndByteOrderMarkAreEscaped) {
  const std::pair<std::string, std::string> characters[] = {
      {"\xe2\x81\xa6", "\\u{2066}"}, {"\xe2\x81\xa7", "\\u{2067}"}, {"\xe2\x81\xa8", "\\u{2068}"},
      {"\xe2\x81\xa9", "\\u{2069}"}, {"\xef\xbb\xbf", "\\u{feff}"}, {"\xe2\x80\xab", "\\u{202b}"},
      {"\xe2\x80\x8b", "\\u{200b}"}};
  for (const auto& [character, escaped] : characters) {
    SCOPED_TRACE(escaped);
    const std::string text = "a" + character + "b";
    const log::Event event{
        Level::Warn, "t", "falhou: " + text, {{"shown", log::Display{text}}, {"quoted", text}}};
    EXPECT_EQ(line_of(event), "2025-03-14T09:26:53.589793Z  WARN falhou: " + text +
                                  " shown=" + text + " quoted=\"a" + escaped + "b\"\n");
  }
}

// Text from outside (a service's error text, a request id, a document name, a launch link) must
// not be able to start a line of its own, in the message or in any kind of field.
TEST(LogFormatTest, OutsideTextCannotForgeALine) {
  const std::string forged =
      "x\n2025-03-14T09:26:54.000000Z  INFO operação concluída status=\"completed\"";
  const std::string forged_cr = "x\r2025-03-14T09:26:54.000000Z  INFO falso";
  const std::string escaped =
      "x\\n2025-03-14T09:26:54.000000Z  INFO operação concluída status=\"completed\"";
  const std::string escaped_cr = "x\\r2025-03-14T09:26:54.000000Z  INFO falso";
  struct Case {
    log::Event event;
    std::string tail;  // the line after the level
  };
  // The rows put the break in the message, in display values, in a quoted text and, last, in a
  // field's name. In the quoted row the inner quotes gain a backslash as well, so the text cannot
  // close its value and add a status field of its own.
  const std::vector<Case> cases = {
      {{Level::Error, "t", "operação falhou: " + forged, {}}, "operação falhou: " + escaped},
      {{Level::Warn, "t", "cancel no servidor falhou: " + forged_cr, {}},
       "cancel no servidor falhou: " + escaped_cr},
      {{Level::Info,
        "t",
        "operação carregada",
        {{"request_id", log::Display{forged}}, {"document", log::Display{forged_cr}}}},
       "operação carregada request_id=" + escaped + " document=" + escaped_cr},
      {{Level::Info, "t", "m", {{"url", forged}}},
       "m url=\"x\\n2025-03-14T09:26:54.000000Z  INFO operação concluída "
       "status=\\\"completed\\\"\""},
      {{Level::Info, "t", "m", {{"a\nb", 1}}}, "m a\\nb=1"},
  };
  for (const auto& c : cases) {
    const std::string line = line_of(c.event);
    SCOPED_TRACE(line);
    // find gives the first newline, so finding it at the last position proves that there is no
    // other.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // One prefix length serves all rows, because the padded level is as wide as ERROR.
    EXPECT_EQ(line.substr(std::string_view("2025-03-14T09:26:53.589793Z  INFO ").size()),
              c.tail + "\n");
  }
}

TEST(LogFormatTest, FieldValues) {
  // An empty optional drops its field, name included: the expected line goes from shown straight
  // to present=7.
  std::optional<std::string> absent;
  std::optional<std::uint32_t> present = 7;
  std::string text = "q\"b\\s\nr\rt\t\x01\x1b\xe2\x80\xae\xc3\xa9\xff";
  text.push_back('\0');
  // The letter after the NUL shows that the value is written by its length and not cut at the zero
  // byte.
  text += "z";
  const log::Event event{Level::Error,
                         "t",
                         "falha",
                         {{"text", text},
                          {"shown", log::Display{"sem aspas \x1b!"}},
                          {"absent", absent},
                          {"present", present},
                          {"neg", -42},
                          {"big", std::numeric_limits<std::uint64_t>::max()},
                          {"ratio", 1.5},
                          {"flag", true}}};
  EXPECT_EQ(line_of(event),
            "2025-03-14T09:26:53.589793Z ERROR falha "
            "text=\"q\\\"b\\\\s\\nr\\rt\\t\\u{1}\\u{1b}\\u{202e}\xc3\xa9\xef\xbf\xbd\\0z\" "
            "shown=sem aspas \\x1b! present=7 neg=-42 big=18446744073709551615 ratio=1.5 "
            "flag=true\n");
}

TEST(LogFormatTest, ColoursOnlyWhenAsked) {
  const log::Event event{Level::Warn, "t", "m", {{"k", 1}}};
  // Each coloured piece ends with its own reset, so the message and the value stay plain. The
  // blank that pads WARN lies inside the colour, and the name is italic while the equals sign is
  // dim.
  EXPECT_EQ(line_of(event, true),
            "\x1b[2m2025-03-14T09:26:53.589793Z\x1b[0m \x1b[33m WARN\x1b[0m m "
            "\x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1\n");
  EXPECT_EQ(line_of(event, false).find('\x1b'), std::string::npos);
}

TEST(LogFormatTest, Timestamp) {
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  EXPECT_TRUE(std::regex_match(format_timestamp(system_clock::now()), rfc3339));
  // A whole second still prints six fraction digits, which keeps the column width constant.
  EXPECT_EQ(format_timestamp(system_clock::time_point(seconds(1741944413))),
            "2025-03-14T09:26:53.000000Z");
  // Times before 1970 must round down to the second: -1 microsecond is second -1 plus 999999.
  // Rounding towards zero would leave second 0 with a negative fraction.
  EXPECT_EQ(format_timestamp(system_clock::time_point(microseconds(-1))),
            "1969-12-31T23:59:59.999999Z");

  std::string line;
  // The line break inside the pattern below is a real newline in the raw string; regex_match needs
  // it, as it must match the whole line with its ending.
  format_line(line, {Level::Info, "t", "m", {}}, system_clock::now(), false);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO m
)")));
}

TEST(LoggingDirTest, FromVariableOrApplicationFolder) {
  TempDir home;
  // The fallback is built from HOME, so pointing it at a temporary folder makes the expected path
  // known and leaves the user's own folder out of the test.
  ScopedEnv home_env("HOME", home.path().string());
  const auto fallback =
      home.path() / "Library" / "Application Support" / "Korvel Signing Agent" / "logs";
  {
    ScopedEnv env(kDirVariable, "/var/tmp/korvel-logs");
    EXPECT_EQ(dir(), std::filesystem::path("/var/tmp/korvel-logs"));
  }
  {
    // An empty folder variable counts as unset, in contrast to the filter variable, where empty
    // silences everything.
    ScopedEnv env(kDirVariable, "");
    EXPECT_EQ(dir(), fallback);
  }
  {
    // Byte ff cannot occur in UTF-8, so this value is passed over instead of being used as a path.
    ScopedEnv env(kDirVariable, "/tmp/\xff");
    EXPECT_EQ(dir(), fallback);
  }
  ScopedEnv env(kDirVariable, std::nullopt);
  EXPECT_EQ(dir(), fallback);
  EXPECT_FALSE(std::filesystem::exists(fallback));  // dir() creates nothing
}

TEST(MakeSubscriberTest, FileSinkInTheLogFolder) {
  TempDir logs;
  // Two nested folders below the temporary one: the log file can be read back only if the missing
  // levels are created.
  ScopedEnv dir_env(kDirVariable, (logs.path() / "a" / "b").string());
  ScopedEnv filter_env(kFilterVariable, std::nullopt);
  ScopedEnv color_env("NO_COLOR", std::nullopt);
  StderrCapture capture;
  auto subscriber = make_subscriber();
  ASSERT_TRUE(subscriber->enabled(Level::Info, kFlow));
  ASSERT_FALSE(subscriber->enabled(Level::Debug, kFlow));
  subscriber->event({Level::Info, kFlow, "primeira", {{"n", 1}}});
  subscriber->event({Level::Warn, kFlow, "segunda", {}});

  const std::string file = korvel_test::read_file(logs.path() / "a" / "b" / "agent.log");
  EXPECT_THAT(file, testing::MatchesRegex(R"(\S+  INFO primeira n=1
\S+  WARN segunda
)"));
  // The standard-error copy is the same plain text, even though NO_COLOR is unset.
  EXPECT_EQ(capture.text(), file);
}

TEST(MakeSubscriberTest, LogFolderThatIsAFileFallsBackToStandardError) {
  TempDir tmp;
  // A plain file in the place of a folder makes opening agent.log below it fail even for root,
  // which removing permissions would not.
  const auto not_a_folder = tmp.path() / "plain-file";
  korvel_test::write_file(not_a_folder, "x");
  ScopedEnv dir_env(kDirVariable, not_a_folder.string());
  ScopedEnv filter_env(kFilterVariable, "info");
  // Turns colours off in the standard-error sink, so that the event can be matched as plain text
  // below.
  ScopedEnv color_env("NO_COLOR", "1");
  // Capturing starts before the subscriber is built, so a notice printed during construction is
  // caught too.
  StderrCapture capture;
  auto subscriber = make_subscriber();
  subscriber->event({Level::Warn, kFlow, "ainda aparece", {}});

  const std::string prefix =
      "log em arquivo desativado (" + (not_a_folder / "agent.log").string() + "): ";
  const std::string text = capture.text();
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  // The first line is the notice and the rest is the event. The system's own error wording may
  // differ, so only its presence after the prefix is checked.
  const auto first_end = text.find('\n');
  EXPECT_GT(first_end, prefix.size());  // the error's description follows
  EXPECT_THAT(text.substr(first_end + 1), testing::MatchesRegex(R"(\S+  WARN ainda aparece
)"));
  EXPECT_EQ(korvel_test::read_file(not_a_folder), "x");
}

TEST(MakeSubscriberTest, StandardErrorSinkColoursUnlessNoColor) {
  TempDir tmp;
  const auto not_a_folder = tmp.path() / "plain-file";
  korvel_test::write_file(not_a_folder, "x");
  ScopedEnv dir_env(kDirVariable, not_a_folder.string());
  // An unset and an empty NO_COLOR both leave the colours on; a value with text in it turns them
  // off.
  for (const auto& [no_color, coloured] :
       {std::pair<std::optional<std::string>, bool>{std::nullopt, true},
        {"", true},
        {"1", false}}) {
    ScopedEnv color_env("NO_COLOR", no_color);
    StderrCapture capture;
    make_subscriber()->event({Level::Error, kFlow, "m", {}});
    const std::string text = capture.text();
    // Skips the notice about the disabled file, which precedes the event.
    const std::string last_line = text.substr(text.find('\n') + 1);
    EXPECT_EQ(last_line.find("\x1b[31mERROR\x1b[0m") != std::string::npos, coloured) << last_line;
  }
}

// Standard error redirected into a pipe that a thread of its own drains, as when the agent's
// output goes to another program.
class StderrPipe {
 public:
  // The order matters: the old standard error is duplicated before it is replaced, and the spare
  // write end is closed so that descriptor 2 is the pipe's only writer here. Otherwise the reader
  // would not see the end when finish() restores the old one.
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The reader has to run while events are logged, because a writer blocks as soon as the pipe
    // is full.
    reader_ = std::thread([this, fd = fds[0]] {
      // Small reads keep the pipe full, so that each large line takes many writes.
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal has lost nothing and is repeated; zero means that the
        // last write end is closed.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text_.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }
  // Covers a test that ends before calling finish(): destroying a thread that was not joined would
  // terminate the process.
  ~StderrPipe() { (void)finish(); }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Puts standard error back and returns everything that went through the pipe.
  std::string finish() {
    // A saved_ of -1 marks the work as done, so the destructor's later call just returns the text.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      // Joining comes after the restore, which closes the last write end and lets the reader stop;
      // the other way round it would wait forever. Once joined, nothing else touches text_, so it
      // can be read without a lock.
      reader_.join();
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// Lines far larger than a pipe's buffer take several writes each; threads logging them at once
// through the standard-error sink must still produce whole lines.
TEST(StderrSinkTest, LargeEventsFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  // With 4 threads and 6 events each, about 4.8 million bytes pass through the pipe.
  constexpr std::size_t kSize = 200'000;
  LogSubscriber subscriber(Filter::from_variable("info"), false);
  StderrPipe pipe;
  {
    // jthread joins when destroyed, so leaving this block waits for every writer before finish()
    // takes the pipe away.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&subscriber, t] {
        // Each thread repeats a letter of its own, thread 2 the letter c, so a single foreign byte
        // in a value betrays mixed lines.
        const std::string value(kSize, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          subscriber.event({Level::Info, kFlow, "grande", {{"t", t}, {"v", log::Display{value}}}});
        }
      });
    }
  }
  const std::string text = pipe.finish();

  // Only the short head is matched by regex; the long value is checked by length and letter.
  const std::regex head(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO grande t=(\d) v=)");
  std::map<int, int> per_thread;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t value_at = line.find(" v=");
    ASSERT_NE(value_at, std::string::npos) << line.substr(0, 80);
    std::smatch m;
    // The copy must outlive m, whose matches point into it.
    const std::string prefix(line.substr(0, value_at + 3));
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << prefix.substr(0, 80);
    const int t = std::stoi(m[1]);
    const std::string_view value = line.substr(value_at + 3);
    EXPECT_EQ(value.size(), kSize) << "thread " << t;
    EXPECT_EQ(value.find_first_not_of(static_cast<char>('a' + t)), std::string_view::npos)
        << "thread " << t << ": a line interleaved with another";
    ++per_thread[t];
  }
  // A thread without lines reads as 0 from the map and fails the comparison, so lost events are
  // noticed too.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kPerThread) << "thread " << t;
}

}  // namespace
}  // namespace korvel_signing_agent_lib::logging
