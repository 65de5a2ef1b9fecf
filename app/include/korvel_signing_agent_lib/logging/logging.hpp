#pragma once

// Where the log events of the whole process go and what a line looks like: the target filter
// read from the environment, the line format, the rotating `agent.log` file sink and the
// standard-error sink, and the process-wide subscriber that ties them together.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_signing_agent_lib::logging {

namespace log = korvel_sign_core::log;

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";
// The environment variable that overrides the log folder.
inline constexpr const char* kDirVariable = "KORVEL_AGENT_LOG_DIR";
// The rotation threshold of the log file: 1 MiB.
inline constexpr std::uint64_t kMaxBytes = 1'048'576;

// The event filter: comma-separated directives, each either a bare level ("debug"), which sets
// the level for every target, or "target=level", which sets it for the events whose target
// begins with that target. The directive with the longest matching target wins; of two
// directives for the same target, the later one. Levels: off, error, warn, info, debug, trace
// (in any letter case). An event no directive matches is not recorded.
class Filter {
 public:
  // The filter of the given directives, or nothing when one of them does not parse. Empty
  // segments (blanks only, or nothing between two commas) are skipped.
  static std::optional<Filter> parse(std::string_view directives);

  // The filter for a value of the filter variable (nothing: unset). Unset, not valid UTF-8 or
  // not parsable: the single directive "info". Set but empty: no directive, nothing passes.
  static Filter from_variable(std::optional<std::string_view> value);

  // The filter from the process environment.
  static Filter from_env();

  bool enabled(log::Level level, std::string_view target) const;

  // The most verbose level that some directive lets through; nothing when none does.
  std::optional<log::Level> max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // 0 for "off", else the value of log::Level
  };
  std::vector<Directive> directives_;  // longest target first
};

// The timestamp of a line: RFC 3339 in UTC with six fractional digits and "Z", or
// "<unknown time>" when the moment cannot be written that way.
std::string format_timestamp(std::chrono::system_clock::time_point when);

// Appends the line of one event (with its final line feed) to `out`. With `color`, ANSI codes
// dim the timestamp and the "=" signs, colour the level and set the field names in italics.
void format_line(std::string& out, const log::Event& event,
                 std::chrono::system_clock::time_point when, bool color);

// The path of generation `n` of the log file `path`: its last component followed by "." and n.
std::filesystem::path rotated_path(const std::filesystem::path& path, unsigned n);

class FileLogWriter;

// The rotating log file. Every line is written straight to the file (no buffering) and then to
// standard error, under one mutex, so lines never interleave and the standard-error copies keep
// the file's order.
class FileLog {
 public:
  // Creates the missing parent folders and opens `path` for appending. `max_bytes` is the
  // rotation threshold.
  static korvel_sign_core::Result<FileLog, std::error_code> open(
      std::filesystem::path path, std::uint64_t max_bytes = kMaxBytes);

  FileLog(FileLog&&) noexcept;
  FileLog& operator=(FileLog&&) noexcept;
  ~FileLog();

  // Locks the file for one event, rotating the files first when the current one is full.
  FileLogWriter make_writer();

  const std::filesystem::path& path() const;
  // Bytes counted in the current file.
  std::uint64_t written() const;

  struct State;

 private:
  explicit FileLog(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Holds the log file's lock for one event, from its creation until it is destroyed.
class FileLogWriter {
 public:
  // Writes the whole line to the file (when it is open) and then, always, to standard error.
  // Returns the file's error when there was one, else the result of the standard-error write.
  std::error_code write_all(std::string_view line);

 private:
  friend class FileLog;
  explicit FileLogWriter(FileLog::State& state);
  std::unique_lock<std::mutex> lock_;
  FileLog::State* state_;
};

// The subscriber of the process: the filter, then one sink, either the log file (with a plain
// copy of every line on standard error) or standard error alone.
class LogSubscriber final : public log::Subscriber {
 public:
  LogSubscriber(Filter filter, FileLog file);
  LogSubscriber(Filter filter, bool color);

  bool enabled(log::Level level, std::string_view target) const override;
  void event(const log::Event& event) override;

 private:
  Filter filter_;
  std::optional<FileLog> file_;
  bool color_;
  // Held for each line of the standard-error sink, so that a line larger than what one write
  // takes (a pipe's buffer) is never interleaved with another thread's.
  std::mutex stderr_mutex_;
};

// The log folder: KORVEL_AGENT_LOG_DIR when it is set, valid UTF-8 and not empty; otherwise
// "logs" in the application folder; nothing without either. Reads the environment on every call
// and creates nothing.
std::optional<std::filesystem::path> dir();

// The log file: "agent.log" in the log folder, when there is one.
std::optional<std::filesystem::path> file_path();

// Builds the subscriber from the environment: the filter, then the file sink in the log folder,
// or standard error alone (with a notice on standard error when the file cannot be opened).
std::shared_ptr<LogSubscriber> make_subscriber();

// Installs the process-wide subscriber of make_subscriber. When a subscriber is already
// installed, nothing changes.
void init();

}  // namespace korvel_signing_agent_lib::logging
