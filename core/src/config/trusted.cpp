// The file of origins that the user chose to trust: where it is, reading it, and adding one.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "config/detail.hpp"
#include "korvel_base/owner.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::config {
namespace {

constexpr std::string_view kTarget = "korvel_sign_core::config";

std::string os_description(int error) {
  return std::generic_category().message(error);
}

// The stored list as load_trusted takes it: empty when the file does not exist; a file that
// is read but is not a valid trusted-origins document, or is too large to be one, is logged as
// a WARN. The error is the description of why an existing file gave no list.
Result<std::vector<std::string>, std::string> read_trusted(const std::filesystem::path& file) {
  const auto warn = [&file](const std::string& reason) {
    log::warn(kTarget, fmt::format("{}: {}", utf8::path_text(file), reason));
  };
  auto text = detail::read_text_file(file);
  if (!text) {
    if (text.error().missing) return std::vector<std::string>{};
    if (text.error().too_large) warn(text.error().description);
    return unexpected(std::move(text).error().description);
  }
  auto origins = detail::parse_trusted_origins(*text);
  if (!origins) {
    warn(origins.error());
    return unexpected(std::move(origins).error());
  }
  return std::move(origins).value();
}

// Writes `text` to the new file `file` with permission bits 0600 and flushes it to the disk.
// Whatever stands at `file` beforehand (a stale file, a planted symbolic link) is removed first
// and never followed or reused: the file is created exclusively, so if another entry appears in
// between, the write fails. The error is the operating system's description.
Result<void, std::string> write_new_synced(const std::filesystem::path& file,
                                           std::string_view text) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return unexpected(os_description(errno));
  korvel_base::Fd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return unexpected(os_description(errno));
  int error = 0;
  while (!text.empty() && error == 0) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (fd.close() != 0 && error == 0 && errno != EINTR) error = errno;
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

std::vector<std::string> load_trusted() noexcept {
  // Never fails: whatever goes wrong, down to a failed allocation, leaves the list empty.
  try {
    const auto file = trusted_path();
    if (!file) return {};
    auto origins = read_trusted(*file);
    if (!origins) return {};
    return std::move(origins).value();
  } catch (...) {
    return {};
  }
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
  // replaced by a list that would lose the origins it holds. An invalid one is logged as
  // load_trusted logs it.
  auto stored = read_trusted(*file);
  if (!stored) {
    return Error::config(fmt::format("{}: {}", utf8::path_text(*file), stored.error()));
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
  if (auto written = write_new_synced(temporary, *text); !written) {
    return Error::config(fmt::format("{}: {}", utf8::path_text(temporary), written.error()));
  }
  std::error_code ec;
  std::filesystem::rename(temporary, *file, ec);
  if (ec) return Error::config(fmt::format("{}: {}", utf8::path_text(*file), ec.message()));
  return {};
}

}  // namespace korvel_sign_core::config
