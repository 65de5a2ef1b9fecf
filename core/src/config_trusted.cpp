// The file of origins that the user chose to trust: where it is, reading it, and adding one.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "config_detail.hpp"
#include "korvel_sign_core/config.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::config {
namespace {

constexpr std::string_view kTarget = "korvel_sign_core::config";

std::string os_description(int error) {
  return std::generic_category().message(error);
}

// Why the current list could not be taken from an existing file.
struct TrustedFailure {
  bool invalid = false;  // read, but not a valid trusted-origins document
  std::string description;
};

// The stored list; empty when the file does not exist.
Result<std::vector<std::string>, TrustedFailure> read_trusted(const std::filesystem::path& file) {
  auto text = detail::read_text_file(file);
  if (!text) {
    if (text.error().missing) return std::vector<std::string>{};
    return unexpected(TrustedFailure{false, std::move(text).error().description});
  }
  auto origins = detail::parse_trusted_origins(*text);
  if (!origins) return unexpected(TrustedFailure{true, std::move(origins).error()});
  return std::move(origins).value();
}

// Writes `text` to `file`, creating or truncating it, and flushes it to the disk. The error is
// the operating system's description.
Result<void, std::string> write_synced(const std::filesystem::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(os_description(errno));
  int error = 0;
  while (!text.empty() && error == 0) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return unexpected(os_description(error));
  return {};
}

}  // namespace

std::optional<std::filesystem::path> trusted_path() {
  if (auto configured = detail::env_path("KORVEL_AGENT_TRUSTED")) return configured;
  auto dir = app_dir();
  if (!dir) return std::nullopt;
  return *dir / "trusted_origins.toml";
}

std::vector<std::string> load_trusted() {
  const auto file = trusted_path();
  if (!file) return {};
  auto origins = read_trusted(*file);
  if (origins) return std::move(origins).value();
  if (origins.error().invalid) {
    log::warn(kTarget, fmt::format("{}: {}", utf8::path_text(*file), origins.error().description));
  }
  return {};
}

Result<void> trust_origin(std::string_view origin) {
  auto normalised = protocol::normalize_origin(origin);
  if (!normalised) return std::move(normalised).error();
  if (!normalised->starts_with("https://")) {
    return Error::origin_not_allowed(
        fmt::format("{} não usa HTTPS; não será memorizada", *normalised));
  }
  const auto file = trusted_path();
  if (!file) return Error::config("diretório de configuração indisponível");
  // An empty path names no file; refuse it before anything is written beside it.
  if (file->empty()) return Error::config(fmt::format(": {}", os_description(ENOENT)));

  // A file that exists but cannot be read or parsed is refused and left as it is, rather than
  // replaced by a list that would lose the origins it holds.
  auto stored = read_trusted(*file);
  if (!stored) {
    return Error::config(fmt::format("{}: {}", utf8::path_text(*file), stored.error().description));
  }
  std::vector<std::string> origins = std::move(stored).value();
  if (std::find(origins.begin(), origins.end(), *normalised) != origins.end()) return {};
  origins.push_back(std::move(normalised).value());

  const auto text = detail::write_trusted_origins(origins);
  if (!text) {
    return Error::config(fmt::format("{}: string is not valid UTF-8", utf8::path_text(*file)));
  }

  if (const auto parent = file->parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::config(fmt::format("{}: {}", utf8::path_text(parent), ec.message()));
  }

  auto temporary = *file;
  temporary.replace_extension("toml.tmp");
  if (auto written = write_synced(temporary, *text); !written) {
    return Error::config(fmt::format("{}: {}", utf8::path_text(temporary), written.error()));
  }
  std::error_code ec;
  std::filesystem::rename(temporary, *file, ec);
  if (ec) return Error::config(fmt::format("{}: {}", utf8::path_text(*file), ec.message()));
  return {};
}

}  // namespace korvel_sign_core::config
