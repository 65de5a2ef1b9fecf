#include "korvel_signing_agent_lib/logging/logging.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "logging/detail.hpp"

namespace korvel_signing_agent_lib::logging {

namespace utf8 = korvel_sign_core::utf8;

namespace {

// The lines of one thread are formatted here; a buffer much larger than a usual line is not
// kept between events.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

bool color_allowed() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

}  // namespace

LogSubscriber::LogSubscriber(Filter filter, FileLog file)
    : filter_(std::move(filter)), file_(std::move(file)), color_(false) {}

LogSubscriber::LogSubscriber(Filter filter, bool color)
    : filter_(std::move(filter)), color_(color) {}

bool LogSubscriber::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void LogSubscriber::event(const log::Event& event) {
  // Formatting happens before the file's lock is taken. The buffer is taken out of its slot for
  // the duration, so an event logged from inside this one would get a fresh buffer.
  thread_local std::string buffer;
  try {
    std::string line = std::move(buffer);
    line.clear();
    format_line(line, event, std::chrono::system_clock::now(), color_);
    const auto report = [](std::error_code error) {
      if (error) {
        (void)detail::write_stderr(
            fmt::format("falha ao escrever uma linha do log: {}\n", error.message()));
      }
    };
    if (file_) {
      std::error_code error;
      {
        // The writer holds the file's lock until the end of this block.
        FileLogWriter writer = file_->make_writer();
        error = writer.write_all(line);
      }
      report(error);
    } else {
      std::lock_guard lock(stderr_mutex_);
      report(detail::write_stderr(line));
    }
    if (line.capacity() <= kKeptBufferCapacity) buffer = std::move(line);
  } catch (...) {
    // Out of memory while formatting: the event is lost, the program goes on.
  }
}

std::optional<std::filesystem::path> dir() {
  if (auto value = env_utf8(kDirVariable); value && !value->empty()) {
    return std::filesystem::path(*value);
  }
  auto app = korvel_sign_core::config::app_dir();
  if (!app) return std::nullopt;
  return *app / "logs";
}

std::optional<std::filesystem::path> file_path() {
  auto folder = dir();
  if (!folder) return std::nullopt;
  return *folder / "agent.log";
}

std::shared_ptr<LogSubscriber> make_subscriber() {
  Filter filter = Filter::from_env();
  const auto path = file_path();
  if (!path) return std::make_shared<LogSubscriber>(std::move(filter), color_allowed());
  auto file = FileLog::open(*path);
  if (!file) {
    (void)detail::write_stderr(fmt::format("log em arquivo desativado ({}): {}\n",
                                           utf8::path_text(*path), file.error().message()));
    return std::make_shared<LogSubscriber>(std::move(filter), color_allowed());
  }
  return std::make_shared<LogSubscriber>(std::move(filter), std::move(*file));
}

void init() {
  (void)log::set_global_subscriber(make_subscriber());
}

}  // namespace korvel_signing_agent_lib::logging
