/*
 * Exercises reading the agent configuration and reading and extending the list of trusted origins,
 * against real files in a temporary home folder. Path variables steer the readers to what a test
 * has just written; values, error texts, captured log records and the files left behind are then
 * compared. AgentConfig::load falls back to defaults when there is no regular file, load_trusted
 * falls back to an empty list, and trust_origin fails without changing a list it cannot read.
 * Environment variables, and the umask one test changes, belong to the whole process, so these
 * tests must not run concurrently within one process.
 */
#include "korvel_sign_core/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>

#include "../src/config/detail.hpp"
#include "korvel_sign_core/log.hpp"
#include "support/scoped_env.hpp"

namespace korvel_sign_core::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Writes exactly these bytes, so invalid UTF-8 reaches the reader unchanged. The parent folder
// must exist, as a failed open is not reported here, and a symbolic link is followed.
void write_file(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns the raw bytes; the empty second iterator marks the end of the stream. A file that cannot
// be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Records every event it receives.
class Capture : public log::Subscriber {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void event(const log::Event& e) override {
    // Events can arrive from another thread, as when returns_promptly runs an action, so the list
    // is locked for writing and for the copy that records returns.
    std::lock_guard lock(mutex_);
    records_.push_back({e.level, std::string(e.target), e.message});
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// A home folder of our own and neither of the agent's path variables.
class ConfigTest : public ::testing::Test {
 protected:
  // Declaration order matters: home_ is built first because home_env_ takes its path, and it is
  // destroyed last, after the variables' guards.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", std::nullopt};
  ScopedEnv trusted_env_{"KORVEL_AGENT_TRUSTED", std::nullopt};

  fs::path app_folder() const {
    return home_.path() / "Library" / "Application Support" / "Korvel Signing Agent";
  }
};

TEST_F(ConfigTest, PathsFollowHomeAndVariables) {
  EXPECT_EQ(app_dir(), app_folder());
  EXPECT_EQ(AgentConfig::path(), app_folder() / "agent.toml");
  EXPECT_EQ(trusted_path(), app_folder() / "trusted_origins.toml");
  EXPECT_FALSE(fs::exists(app_folder())) << "looking up the folder must not create it";

  {
    // A set variable replaces the default path whole: the tilde is not expanded, and an empty
    // value gives an empty path, not the default.
    ScopedEnv config("KORVEL_AGENT_CONFIG", "~/x/agent.toml");
    ScopedEnv trusted("KORVEL_AGENT_TRUSTED", "");
    EXPECT_EQ(AgentConfig::path(), fs::path("~/x/agent.toml")) << "taken as written";
    EXPECT_EQ(trusted_path(), fs::path(""));
  }
  {
    // A value that is not UTF-8 counts as unset.
    ScopedEnv config("KORVEL_AGENT_CONFIG", "/tmp/\xff.toml");
    EXPECT_EQ(AgentConfig::path(), app_folder() / "agent.toml");
  }
}

TEST_F(ConfigTest, LoadFallsBackToDefaultsWithoutARegularFile) {
  EXPECT_EQ(*AgentConfig::load(), AgentConfig{}) << "no file";
  {
    ScopedEnv config("KORVEL_AGENT_CONFIG", home_.path().string());
    auto loaded = AgentConfig::load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, AgentConfig{}) << "a folder";
  }
  {
    ScopedEnv config("KORVEL_AGENT_CONFIG", "");
    EXPECT_EQ(*AgentConfig::load(), AgentConfig{}) << "an empty path";
  }
  fs::create_directories(app_folder());
  write_file(app_folder() / "agent.toml", "");
  EXPECT_EQ(*AgentConfig::load(), AgentConfig{}) << "an empty file";
}

TEST_F(ConfigTest, LoadReadsEveryKeyAsWritten) {
  const fs::path file = home_.path() / "agent.toml";
  // Loading does not interpret the strings: the tilde, the capitals, the default port and the
  // trailing slash survive, and a text that is no origin is accepted.
  write_file(file,
             "# extra modules\n"
             "pkcs11_modules = [\"~/lib/token.so\", \"/usr/lib/x.so\"]\n"
             "allowed_origins = [\"HTTPS://Portal.Example.com:443/\", \"not an origin\"]\n"
             "allow_insecure_localhost = true\n");
  ScopedEnv config("KORVEL_AGENT_CONFIG", file.string());
  auto loaded = AgentConfig::load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->pkcs11_modules, (std::vector<std::string>{"~/lib/token.so", "/usr/lib/x.so"}));
  EXPECT_EQ(loaded->allowed_origins,
            (std::vector<std::string>{"HTTPS://Portal.Example.com:443/", "not an origin"}));
  EXPECT_TRUE(loaded->allow_insecure_localhost);
}

TEST_F(ConfigTest, LoadFromRefusesBadFiles) {
  struct Case {
    std::string text;
    std::string reason;  // the description after "<path>: "; a prefix when `prefix` is set
    bool prefix = false;
  };
  // A misspelt key is an error and not ignored, and a wrong element inside an array is reported
  // under the array's key.
  const std::vector<Case> cases = {
      {"allow_insecure_localhost = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean for key `allow_insecure_localhost`"},
      {"allowed_origin = [\"https://a.example\"]\n",
       "unknown field `allowed_origin`, expected one of `pkcs11_modules`, `allowed_origins`, "
       "`allow_insecure_localhost`"},
      {"allow_insecure_localhost = true\n[extra]\nkey = 1\n",
       "unknown field `extra`, expected one of `pkcs11_modules`, `allowed_origins`, "
       "`allow_insecure_localhost`"},
      {"pkcs11_modules = \"/x.so\"\n",
       "invalid type: string \"/x.so\", expected an array of strings for key `pkcs11_modules`"},
      {"pkcs11_modules = [\"/a.so\", 1]\n",
       "invalid type: integer `1`, expected a string for key `pkcs11_modules`"},
      {"[allowed_origins]\n",
       "invalid type: table, expected an array of strings for key `allowed_origins`"},
      // The first problem in the file is reported, whatever the keys' names.
      {"zzz = 1\nallow_insecure_localhost = 1\n",
       "unknown field `zzz`, expected one of `pkcs11_modules`, `allowed_origins`, "
       "`allow_insecure_localhost`"},
      {"allow_insecure_localhost = 1\naaa = 1\n",
       "invalid type: integer `1`, expected a boolean for key `allow_insecure_localhost`"},
      {"pkcs11_modules = [\n", "", true},
      {"allow_insecure_localhost = true\nallow_insecure_localhost = false\n", "", true},
      {"allowed_origins = [\"\xff\"]\n", "file is not valid UTF-8"},
  };
  const fs::path file = home_.path() / "agent.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    auto loaded = AgentConfig::load_from(file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Config);
    // Details begin with the path. What follows is compared exactly, except for the TOML reader's
    // own syntax messages, where a non-empty text with a line number is enough.
    const std::string head = file.string() + ": ";
    const std::string& detail = loaded.error().detail();
    ASSERT_TRUE(detail.starts_with(head)) << detail;
    if (c.prefix) {
      EXPECT_GT(detail.size(), head.size());
      EXPECT_NE(detail.find(" at line "), std::string::npos) << detail;
    } else {
      EXPECT_EQ(detail.substr(head.size()), c.reason);
    }
    EXPECT_EQ(loaded.error().message(), "configuração: " + detail);
  }

  // A duplicate key is a syntax error reported where it occurs.
  write_file(file, "allow_insecure_localhost = true\nallow_insecure_localhost = false\n");
  EXPECT_NE(AgentConfig::load_from(file).error().detail().find("line 2"), std::string::npos);

  // The operating system's failures name the path too; load() reports a bad file.
  EXPECT_EQ(AgentConfig::load_from(home_.path() / "missing.toml").error().detail(),
            (home_.path() / "missing.toml").string() + ": No such file or directory");
  // Unlike load, load_from has no fallback: a missing file and a folder are errors here.
  EXPECT_EQ(AgentConfig::load_from(home_.path()).error().detail(),
            home_.path().string() + ": Is a directory");
  write_file(file, "allowed_origin = []\n");
  ScopedEnv config("KORVEL_AGENT_CONFIG", file.string());
  EXPECT_EQ(AgentConfig::load().error().kind(), Error::Kind::Config);
}

// Covers the text form alone, without touching the disk. One entry is written on a single line;
// with two, each gets its own indented line and a trailing comma.
TEST(TrustedFileFormat, WrittenFormReadsBack) {
  EXPECT_EQ(detail::write_trusted_origins({"https://a.example"}),
            "origins = [\"https://a.example\"]\n");
  EXPECT_EQ(detail::write_trusted_origins({"https://a.example", "https://b.example:8443"}),
            "origins = [\n    \"https://a.example\",\n    \"https://b.example:8443\",\n]\n");

  // Hand-written entries go back out as TOML basic strings that read as the same texts.
  const std::vector<std::string> odd = {"a\"b\\c",  "tab\there", "line\nfeed",
                                        "bell\x07", "del\x7f",   "ção ☃"};
  const auto text = detail::write_trusted_origins(odd);
  ASSERT_TRUE(text);
  auto back = detail::parse_trusted_origins(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, odd);
  EXPECT_EQ(detail::toml_basic_string("a\"\\\x01"), "\"a\\\"\\\\\\u0001\"");
  // A lone 0xC3 begins a two-byte UTF-8 sequence that is never completed. TOML text must be UTF-8,
  // so writing fails instead of producing a file that could not be read back.
  EXPECT_FALSE(detail::write_trusted_origins({"\xc3"}));
}

// load_trusted returns no error, so an empty list stands for a missing, an undecodable and an
// invalid file alike. Of the cases here, one warning is logged for text that is UTF-8 but not an
// acceptable list, and nothing for the others.
TEST_F(ConfigTest, LoadTrustedReadsEntriesAsWrittenAndWarnsOnInvalidFiles) {
  const fs::path file = home_.path() / "trusted.toml";
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
  auto capture = std::make_shared<Capture>();
  log::ScopedSubscriber subscriber(capture);

  EXPECT_TRUE(load_trusted().empty()) << "no file";
  write_file(file, "");
  EXPECT_TRUE(load_trusted().empty()) << "an empty file";
  write_file(file, "origins = [\"\xff\"]\n");
  EXPECT_TRUE(load_trusted().empty()) << "not UTF-8";
  EXPECT_TRUE(capture->records().empty()) << "none of these is logged";

  write_file(file,
             "origins = [\"https://B.example\", \"http://localhost:3000\", \"https://B.example\"]");
  EXPECT_EQ(load_trusted(), (std::vector<std::string>{"https://B.example", "http://localhost:3000",
                                                      "https://B.example"}));

  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"origins = \"https://a.example\"\n",
       "invalid type: string \"https://a.example\", expected an array of strings for key "
       "`origins`"},
      {"origins = []\nextra = true\n", "unknown field `extra`, expected `origins`"},
  };
  for (const auto& [text, reason] : invalid) {
    SCOPED_TRACE(text);
    write_file(file, text);
    const auto before = capture->records().size();
    EXPECT_TRUE(load_trusted().empty());
    const auto records = capture->records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level, log::Level::Warn);
    EXPECT_EQ(records.back().target, "korvel_sign_core::config");
    EXPECT_EQ(records.back().message, file.string() + ": " + reason);
  }
}

// EXPECT is used because ASSERT cannot appear in a function that returns a value. The return type
// needs the word struct, since a function of the same name hides the type.
struct stat stat_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return st;
}

TEST_F(ConfigTest, TrustOriginCreatesTheFolderAndAppends) {
  // The default place, in folders that do not exist yet.
  const fs::path file = app_folder() / "trusted_origins.toml";
  // The origin is normalised before it is stored: the capitals and port 443, the https default,
  // are dropped. In the second call the trailing slash goes too, while port 8443 stays.
  ASSERT_TRUE(trust_origin("https://Portal.Example.com:443"));
  EXPECT_EQ(read_file(file), "origins = [\"https://portal.example.com\"]\n");
  EXPECT_FALSE(fs::exists(app_folder() / "trusted_origins.toml.tmp"));

  ASSERT_TRUE(trust_origin("https://second.example:8443/"));
  const std::string both =
      "origins = [\n    \"https://portal.example.com\",\n    \"https://second.example:8443\",\n]\n";
  EXPECT_EQ(read_file(file), both);

  // Already stored once normalised: success, and the file is not touched.
  const auto before = stat_of(file);
  for (const char* again : {"https://portal.example.com", "https://PORTAL.example.com:443/",
                            "https://second.example:8443"}) {
    SCOPED_TRACE(again);
    EXPECT_TRUE(trust_origin(again));
  }
  // Equal content would not prove that nothing was written. Replacing the file gives it a new
  // inode and writing in place changes its modification time, so both are compared, the time down
  // to the nanosecond.
  const auto after = stat_of(file);
  EXPECT_EQ(read_file(file), both);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ConfigTest, TrustOriginKeepsHandWrittenEntries) {
  const fs::path file = home_.path() / "nested" / "deeper" / "trusted.toml";
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
  fs::create_directories(file.parent_path());
  write_file(file, "# mine\norigins = [\"https://A.example\", \"odd \\\"quoted\\\"\"]\n");

  // Stored entries are compared as written, so the one with a capital A does not match the
  // normalised origin, and the new form is added beside it.
  ASSERT_TRUE(trust_origin("https://a.example"));
  // The list is written afresh from its parsed entries, so their order and text survive while the
  // comment in the file does not.
  EXPECT_EQ(read_file(file),
            "origins = [\n    \"https://A.example\",\n    \"odd \\\"quoted\\\"\",\n"
            "    \"https://a.example\",\n]\n");
  EXPECT_EQ(load_trusted(),
            (std::vector<std::string>{"https://A.example", "odd \"quoted\"", "https://a.example"}));
}

TEST_F(ConfigTest, TrustOriginRefusals) {
  const fs::path file = home_.path() / "trusted.toml";
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
  const std::string original = "origins = [\"https://kept.example\"]\n";
  write_file(file, original);

  struct Case {
    std::string origin;
    Error::Kind kind;
    std::string detail;  // empty: only the kind is checked
  };
  // Normalising comes before the scheme check: the origin with capitals and port 80 is reported in
  // its normalised form, and a path or credentials give InvalidLaunchUrl even with https. Plain
  // http is refused for localhost too.
  const std::vector<Case> cases = {
      {"http://localhost:3000", Error::Kind::OriginNotAllowed,
       "http://localhost:3000 não usa HTTPS; não será memorizada"},
      {"HTTP://Example.com:80/", Error::Kind::OriginNotAllowed,
       "http://example.com não usa HTTPS; não será memorizada"},
      {"ftp://files.example", Error::Kind::OriginNotAllowed,
       "ftp://files.example não usa HTTPS; não será memorizada"},
      {"https://a.example/path", Error::Kind::InvalidLaunchUrl,
       "origem deve ser só esquema://host[:porta]"},
      {"https://user@a.example", Error::Kind::InvalidLaunchUrl, "origem com credenciais"},
      {"not a url", Error::Kind::InvalidLaunchUrl, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto result = trust_origin(c.origin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    if (!c.detail.empty()) {
      EXPECT_EQ(result.error().detail(), c.detail);
    }
  }
  EXPECT_EQ(read_file(file), original);
}

// An addition rewrites the whole list, so a file that cannot be parsed must stop it: going on with
// an empty list would throw away the entries already there.
TEST_F(ConfigTest, TrustOriginLeavesAnUnreadableOrInvalidFileAlone) {
  const fs::path file = home_.path() / "trusted.toml";
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
  auto capture = std::make_shared<Capture>();
  log::ScopedSubscriber subscriber(capture);
  struct Case {
    std::string text;
    std::string reason;  // empty: only the path is checked
    bool warned;         // an invalid document is logged as load_trusted logs it
  };
  const std::vector<Case> cases = {
      {"origins = [\"https://kept.example\"]\nextra = 1\n",
       "unknown field `extra`, expected `origins`", true},
      {"origins = [\"https://kept.example\"", "", true},
      {"origins = [\"https://kept.example\xff\"]\n", "file is not valid UTF-8", false},
  };
  for (const auto& [text, reason, warned] : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    const auto before = capture->records().size();
    auto result = trust_origin("https://new.example");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Config);
    const std::string head = file.string() + ": ";
    ASSERT_TRUE(result.error().detail().starts_with(head)) << result.error().detail();
    if (!reason.empty()) {
      EXPECT_EQ(result.error().detail().substr(head.size()), reason);
    }
    const auto records = capture->records();
    // An invalid document is both logged and returned, in the same words; text that is not UTF-8
    // is returned without a log record.
    ASSERT_EQ(records.size(), before + (warned ? 1 : 0));
    if (warned) {
      EXPECT_EQ(records.back().level, log::Level::Warn);
      EXPECT_EQ(records.back().target, "korvel_sign_core::config");
      EXPECT_EQ(records.back().message, result.error().detail());
    }
    EXPECT_EQ(read_file(file), text);
    EXPECT_FALSE(fs::exists(home_.path() / "trusted.toml.tmp"));
  }

  // A folder where the file should be.
  fs::remove(file);
  fs::create_directory(file);
  auto result = trust_origin("https://new.example");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), file.string() + ": Is a directory");
}

TEST_F(ConfigTest, TrustOriginReportsWriteFailures) {
  {
    // A parent "folder" that is a file: the error names the folder that could not be made.
    write_file(home_.path() / "plain", "");
    // The first parent is itself a plain file; the second lies below one. Both give the same
    // reason, each with its own path.
    for (const fs::path& parent : {home_.path() / "plain", home_.path() / "plain" / "sub"}) {
      ScopedEnv trusted("KORVEL_AGENT_TRUSTED", (parent / "trusted.toml").string());
      auto result = trust_origin("https://a.example");
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), Error::Kind::Config);
      EXPECT_EQ(result.error().detail(), parent.string() + ": Not a directory");
    }
    EXPECT_EQ(read_file(home_.path() / "plain"), "");
  }
  {
    // No path at all when the variable is set but empty: nothing is written anywhere.
    ScopedEnv trusted("KORVEL_AGENT_TRUSTED", "");
    auto result = trust_origin("https://a.example");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::Config);
    // A relative name is resolved against the working directory, so a temporary file written
    // without a folder would show up here.
    EXPECT_FALSE(fs::exists(".toml.tmp"));
  }
  {
    // The temporary file cannot be written: a folder stands in its place.
    const fs::path file = home_.path() / "trusted_origins.toml";
    // Writing starts at the temporary name, so this failure comes before the list itself exists.
    fs::create_directory(home_.path() / "trusted_origins.toml.tmp");
    ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
    auto result = trust_origin("https://a.example");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(),
              (home_.path() / "trusted_origins.toml.tmp").string() + ": Is a directory");
    EXPECT_FALSE(fs::exists(file));
  }
}

// Runs `action` on a thread of its own and tells whether it returned within a few seconds. An
// action still blocked in opening `fifo` is then released by opening the FIFO's other end, so a
// failing case ends instead of hanging the test.
bool returns_promptly(const fs::path& fifo, const std::function<void()>& action) {
  // The async policy is asked for explicitly: a deferred task would never report ready to
  // wait_for. The future's destructor also waits for the task, so returning while it is still
  // blocked would hang.
  auto done = std::async(std::launch::async, action);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    // Rethrows an exception the action threw, which would otherwise be lost with the other thread.
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // A non-blocking open for writing fails while no reader is at the FIFO, hence the retries
    // every 50 ms. Once it succeeds, the reader's own open returns, and closing this end gives
    // that reader end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

// A FIFO in place of either file: nothing waits for a writer. The trusted list is empty without a
// WARN, trust_origin refuses and leaves the FIFO, and the configuration falls back or fails.
TEST_F(ConfigTest, FifoInPlaceOfAFileDoesNotBlock) {
  const fs::path fifo = home_.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", fifo.string());
  ScopedEnv config("KORVEL_AGENT_CONFIG", fifo.string());
  auto capture = std::make_shared<Capture>();
  log::ScopedSubscriber subscriber(capture);

  // These lambdas run on another thread, and an ASSERT inside one leaves that lambda, not the
  // test.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"load_trusted", [] { EXPECT_TRUE(load_trusted().empty()); }},
      {"trust_origin",
       [&fifo] {
         auto result = trust_origin("https://a.example");
         ASSERT_FALSE(result);
         EXPECT_EQ(result.error().detail(), fifo.string() + ": not a regular file");
       }},
      {"AgentConfig::load",
       [] {
         auto loaded = AgentConfig::load();
         ASSERT_TRUE(loaded) << loaded.error();
         EXPECT_EQ(*loaded, AgentConfig{});
       }},
      {"AgentConfig::load_from",
       [&fifo] {
         auto loaded = AgentConfig::load_from(fifo);
         ASSERT_FALSE(loaded);
         EXPECT_EQ(loaded.error().detail(), fifo.string() + ": not a regular file");
       }},
      {"origin_policy",
       [] { EXPECT_EQ(AgentConfig{}.origin_policy(false).allowed.size(), std::size_t{1}); }},
  };
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(returns_promptly(fifo, action)) << "blocked on the FIFO";
    ASSERT_TRUE(fs::is_fifo(fifo)) << "the FIFO was replaced";
  }
  EXPECT_TRUE(capture->records().empty());
  EXPECT_FALSE(fs::exists(home_.path() / "fifo.toml.tmp"));
}

// Builds a.a.a for 3 parts, 2 * parts - 1 characters long. When the key starts in column 1, dot
// number n stands in column 2n, which the expected columns below rely on.
std::string dotted_key(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

// Both readers refuse a file past 1 MiB without reading much past it (a sparse file of
// 1 GB, /proc/self/pagemap, which reports no size and never ends), and a text nested deeper than
// the TOML reader can take (its recursion overflows the stack on 50,000 dotted parts). The
// configuration is then an error, so start-up goes on with the defaults; the trusted list is
// empty, with a WARN. Sizes and depths up to the limits are read as usual.
TEST_F(ConfigTest, HugeAndDeeplyNestedFilesAreRefused) {
  const fs::path file = home_.path() / "hostile.toml";
  // One path serves both readers, so each text is judged as a configuration and as a trusted list,
  // with the same reason expected.
  ScopedEnv config("KORVEL_AGENT_CONFIG", file.string());
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
  auto capture = std::make_shared<Capture>();
  log::ScopedSubscriber subscriber(capture);

  const std::string too_large = "file is larger than 1048576 bytes";
  // The position is that of the dot that takes the text past 128 levels. A key from column 1 gets
  // there at its 128th dot, column 256; a header's bracket shifts that to 257. Under a header of
  // 100 parts, dot 28 of the next key makes 129 levels, at column 56.
  const auto too_deep = [](std::size_t line, std::size_t column) {
    return fmt::format("nested deeper than 128 levels at line {}, column {}", line, column);
  };
  // One repetition is 7 characters long, so 64 of them fill 448 columns and 128 levels, and the
  // dot of the 65th stands at column 450.
  std::string nested_inline;  // a.a = {a.a = {…}}: two levels each, well within the reader's
  for (int i = 0; i < 100; ++i) nested_inline += "a.a = {";  // own limit of 256 braces
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  // In the multi-line string cases, 20 characters precede the long key and the brace around it
  // already counts one level, so dot 127 passes the limit: 20 + 254 = 274. The literal form has
  // one more quote, hence 275. Taking the fourth double quote as the start of a new string would
  // hide the key.
  const std::vector<Case> cases = {
      {"a comment one byte past 1 MiB",
       [&] { write_file(file, "#" + std::string(detail::kMaxFileBytes, 'x')); }, too_large},
      {"a sparse file of 1 GB",
       [&] {
         write_file(file, "");
         fs::resize_file(file, std::uintmax_t{1} << 30);
       },
       too_large},
      {"a link to /proc/self/pagemap", [&] { fs::create_symlink("/proc/self/pagemap", file); },
       too_large},
      {"a key of 50,000 dotted parts", [&] { write_file(file, dotted_key(50'000) + " = 1\n"); },
       too_deep(1, 256)},
      {"a table header of 50,000 dotted parts",
       [&] { write_file(file, "origins = []\n[" + dotted_key(50'000) + "]\n"); }, too_deep(2, 257)},
      {"a key under a deep table header",
       [&] { write_file(file, "[" + dotted_key(100) + "]\n" + dotted_key(30) + " = 1\n"); },
       too_deep(2, 56)},
      {"dotted keys in nested inline tables", [&] { write_file(file, "x = 1\n" + nested_inline); },
       too_deep(2, 450)},
      // A multi-line string's closing quotes take up to two more quotes with them.
      {"a key after a multi-line string ending in four quotes",
       [&] { write_file(file, R"(x = { s = """a"""", )" + dotted_key(300'000) + " = 1 }\n"); },
       too_deep(1, 274)},
      {"a key after a literal multi-line string ending in five quotes",
       [&] { write_file(file, "x = { s = '''a''''', " + dotted_key(300'000) + " = 1 }\n"); },
       too_deep(1, 275)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a link here; write_file would follow it, and creating a link
    // over an existing name fails.
    fs::remove(file);
    c.make();
    const auto started = std::chrono::steady_clock::now();
    auto loaded = AgentConfig::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Config);
    EXPECT_EQ(loaded.error().detail(), file.string() + ": " + c.reason);

    // Counted after AgentConfig::load, so the one new record must come from load_trusted.
    const auto before = capture->records().size();
    EXPECT_TRUE(load_trusted().empty());
    const auto records = capture->records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().level, log::Level::Warn);
    EXPECT_EQ(records.back().message, file.string() + ": " + c.reason);
    // Covers both readers, so a text read or scanned far past its limit can show as a slow case
    // even when the reason is right.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }

  // At the limits, and with dots that make no table (inside strings and comments).
  fs::remove(file);
  const std::string origins = "origins = [\"https://" + dotted_key(50'000) + "\"]\n";
  // Fills the file to exactly 1,048,576 bytes: the entry, one byte for the comment sign, then
  // dots. Counting dots in the string or the comment as key levels would get it refused.
  write_file(file, origins + "#" + std::string(detail::kMaxFileBytes - origins.size() - 1, '.'));
  EXPECT_EQ(load_trusted(), std::vector<std::string>{"https://" + dotted_key(50'000)});
  // TOML drops the newline right after the opening quotes, so the entry is the 200 dotted parts
  // alone.
  write_file(file, "origins = ['''\n" + dotted_key(200) + "''']\n");
  EXPECT_EQ(load_trusted(), std::vector<std::string>{dotted_key(200)});
  // At 128 parts the depth check lets the text through, which shows in the error now being about
  // the unknown key.
  write_file(file, dotted_key(128) + " = 1\n");
  EXPECT_EQ(AgentConfig::load().error().detail(),
            file.string() +
                ": unknown field `a`, expected one of `pkcs11_modules`, `allowed_origins`, "
                "`allow_insecure_localhost`");
  // Header and key levels add up: 64 + 64 is 128 and passes, 64 + 65 is 129 and does not.
  EXPECT_FALSE(detail::too_deeply_nested("[" + dotted_key(64) + "]\n" + dotted_key(64) + " = 1"));
  EXPECT_TRUE(detail::too_deeply_nested("[" + dotted_key(64) + "]\n" + dotted_key(65) + " = 1"));
  EXPECT_FALSE(detail::too_deeply_nested("x = " + std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(detail::too_deeply_nested("x = " + std::string(129, '[') + std::string(129, ']')));
  // The dot in 1.5 belongs to a number, the three brackets are closed again, and a header starts
  // from the root, so its 128 parts are counted alone.
  EXPECT_FALSE(detail::too_deeply_nested("x = [[[1.5]]]\n[" + dotted_key(128) + "]"));
  // A header enters the last element of every array of tables it names: two levels each.
  EXPECT_TRUE(detail::too_deeply_nested("[[a]]\n[" + dotted_key(128) + "]"));
  // Here b is an array of tables but not on the header's path, so it adds nothing to the 127
  // parts.
  EXPECT_FALSE(detail::too_deeply_nested("[[b]]\n[" + dotted_key(127) + "]"));
  // A new element of a starts with no a.b in it, so the last header enters one array: 127 parts
  // and one extra level make 128. Counting the earlier a.b as well would give 129.
  EXPECT_FALSE(detail::too_deeply_nested("[[a]]\n[[a.b]]\n[[a]]\n[a.b." + dotted_key(125) + "]"));
  // The quoted key decodes to a and so names the array above: 128 parts plus one is 129.
  EXPECT_TRUE(detail::too_deeply_nested("[[a]]\n[\"\\u0061\"." + dotted_key(127) + "]"));

  // The quotes that close a multi-line string hide no bracket: every line below holds one
  // inside a string.
  const std::vector<std::pair<std::string_view, std::string_view>> lines = {
      {R"(  """v"""", "[",)", R"(v")"},
      {R"(  '''v'''', '[',)", "v'"},
      {R"(  """v""""", '[',)", R"(v"")"},
  };
  for (const auto& [line, first] : lines) {
    SCOPED_TRACE(line);
    std::string text = "origins = [\n";
    // With 130 lines against a limit of 128, brackets wrongly taken as open would add up to a
    // refusal. Each line gives two entries, 260 in all, so the last line holds entries 258 and
    // 259.
    for (int i = 0; i < 130; ++i) (text += line) += '\n';
    write_file(file, text + "]\n");
    const auto loaded = load_trusted();
    ASSERT_EQ(loaded.size(), 260u);
    EXPECT_EQ(loaded[258], first);
    EXPECT_EQ(loaded[259], "[");
  }
  std::string keys;
  // If the fourth quote opened a new string, that string would close before w and the next one
  // would swallow the closing bracket, leaving 130 arrays open.
  for (int i = 0; i < 130; ++i)
    keys += fmt::format(R"(k{} = ["""v"""", "w"])"
                        "\n",
                        i);
  EXPECT_FALSE(detail::too_deeply_nested(keys));
}

// Whatever stands at the temporary file's place, a symbolic link (to an existing file or to
// nothing) or a stale file, is replaced and never written through; the new file is private.
TEST_F(ConfigTest, TrustOriginNeverWritesThroughTheTemporaryPath) {
  const fs::path file = home_.path() / "trusted_origins.toml";
  const fs::path temporary = home_.path() / "trusted_origins.toml.tmp";
  const fs::path victim = home_.path() / "victim";
  const fs::path absent = home_.path() / "absent";
  ScopedEnv trusted("KORVEL_AGENT_TRUSTED", file.string());
  write_file(victim, "intacto\n");
  // With a umask of 0 nothing is masked off, so the mode checked below must come from trust_origin
  // itself. The guard restores the old value at scope end, even when an ASSERT returns early.
  struct UmaskGuard {
    mode_t saved = ::umask(0);
    ~UmaskGuard() { ::umask(saved); }
  } no_mask;

  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"link to a file", [&] { fs::create_symlink(victim, temporary); }},
      {"dangling link", [&] { fs::create_symlink(absent, temporary); }},
      {"stale file", [&] { write_file(temporary, "origins = [\"https://stale.example\"]\n"); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    // The same origin is trusted in each pass. With the earlier file in place it would already be
    // stored, and trust_origin would return success without writing.
    fs::remove(file);
    plant();
    ASSERT_TRUE(trust_origin("https://a.example"));
    EXPECT_EQ(read_file(file), "origins = [\"https://a.example\"]\n");
    // symlink_status does not follow links, so a list that had itself become a link would show
    // here. In the checks below it also finds a dangling link, which a plain exists would miss.
    const auto status = fs::symlink_status(file);
    EXPECT_EQ(status.type(), fs::file_type::regular);
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(read_file(victim), "intacto\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
  }
}

}  // namespace
}  // namespace korvel_sign_core::config
