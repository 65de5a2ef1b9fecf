#include "korvel_sign_core/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "config/detail.hpp"
#include "korvel_base/owner.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::config {
namespace {

std::string os_description(int error) {
  return std::generic_category().message(error);
}

// The user's home folder: $HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(entry.pw_dir);
  }
}

}  // namespace

namespace detail {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::string, ReadFailure> read_text_file(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. The type is checked on the open file,
  // so nothing can be swapped in between the check and the read.
  const korvel_base::Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    return unexpected(ReadFailure{error == ENOENT || error == ENOTDIR, os_description(error)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(ReadFailure{false, os_description(errno)});
  if (S_ISDIR(st.st_mode)) return unexpected(ReadFailure{false, os_description(EISDIR)});
  if (!S_ISREG(st.st_mode)) return unexpected(ReadFailure{false, "not a regular file"});
  // The size is checked first, but the read is bounded too (by the limit and one chunk): files
  // such as /proc/self/pagemap report no size and never end. Every read asks for a whole chunk,
  // as some of those files refuse reads of odd sizes.
  const auto too_large = [] {
    return ReadFailure{false, fmt::format("file is larger than {} bytes", kMaxFileBytes), true};
  };
  if (st.st_size > static_cast<off_t>(kMaxFileBytes)) return unexpected(too_large());
  std::string text;
  char chunk[16384];
  while (text.size() <= kMaxFileBytes) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(ReadFailure{false, os_description(errno)});
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxFileBytes) return unexpected(too_large());
  if (!utf8::is_valid(text)) return unexpected(ReadFailure{false, "file is not valid UTF-8"});
  return text;
}

}  // namespace detail

std::optional<std::filesystem::path> app_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / "Korvel Signing Agent";
}

std::optional<std::filesystem::path> AgentConfig::path() {
  if (auto configured = detail::env_path("KORVEL_AGENT_CONFIG")) return configured;
  auto dir = app_dir();
  if (!dir) return std::nullopt;
  return *dir / "agent.toml";
}

Result<AgentConfig> AgentConfig::load() {
  const auto file = path();
  if (!file) return AgentConfig{};
  std::error_code ec;
  const auto status = std::filesystem::status(*file, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return AgentConfig{};
  return load_from(*file);
}

Result<AgentConfig> AgentConfig::load_from(const std::filesystem::path& file) {
  auto text = detail::read_text_file(file);
  if (!text) {
    return Error::config(fmt::format("{}: {}", utf8::path_text(file), text.error().description));
  }
  auto config = detail::parse_agent_config(*text);
  if (!config) {
    return Error::config(fmt::format("{}: {}", utf8::path_text(file), config.error()));
  }
  return std::move(config).value();
}

protocol::OriginPolicy AgentConfig::origin_policy(bool dev) const {
  protocol::OriginPolicy policy;
  policy.allowed.emplace_back(KORVEL_DEFAULT_ORIGIN);
  policy.allow_insecure_localhost = dev || allow_insecure_localhost;
  auto add = [&policy](const std::string& origin) {
    auto normalised = protocol::normalize_origin(origin);
    if (!normalised) return;
    if (std::find(policy.allowed.begin(), policy.allowed.end(), *normalised) ==
        policy.allowed.end()) {
      policy.allowed.push_back(std::move(normalised).value());
    }
  };
  for (const auto& origin : allowed_origins) add(origin);
  for (const auto& origin : load_trusted()) add(origin);
  return policy;
}

}  // namespace korvel_sign_core::config
