#pragma once

// The agent's configuration file (agent.toml), the application folder, and the file of origins
// that the user chose to trust (trusted_origins.toml).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/launch/protocol.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::config {

// "Library/Application Support/Korvel Signing Agent" under the home folder; nothing without a
// home folder. The folder is not created.
std::optional<std::filesystem::path> app_dir();

// The contents of agent.toml. Every key is optional.
struct AgentConfig {
  // Extra PKCS#11 module paths, exactly as written.
  std::vector<std::string> pkcs11_modules;
  // Extra allowed web origins, exactly as written.
  std::vector<std::string> allowed_origins;
  // Lets launch links name plain-HTTP origins on localhost / 127.0.0.1.
  bool allow_insecure_localhost = false;

  // KORVEL_AGENT_CONFIG when set, else agent.toml in the application folder; nothing without
  // either.
  static std::optional<std::filesystem::path> path();
  // Reads the configuration file; the default configuration when there is no path or the path
  // is not an existing regular file. A file that cannot be read or parsed is a Config error.
  static Result<AgentConfig> load();
  // Reads the configuration from `file`; any failure is a Config error naming the path.
  static Result<AgentConfig> load_from(const std::filesystem::path& file);

  // The origin policy of this configuration, the trusted-origins file and the development flag.
  protocol::OriginPolicy origin_policy(bool dev) const;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// KORVEL_AGENT_TRUSTED when set, else trusted_origins.toml in the application folder; nothing
// without either.
std::optional<std::filesystem::path> trusted_path();

// The stored trusted origins, in file order and as written; empty when the file is missing,
// unreadable, not a regular file or invalid (an invalid file is logged). Never fails or waits.
std::vector<std::string> load_trusted() noexcept;

// Stores the normalised form of an HTTPS origin in the trusted-origins file, unless it is there
// already. The new file (mode 0600) is written beside it and renamed over it; nothing that
// stands at the temporary file's place is followed. Fails with InvalidLaunchUrl (not an origin),
// OriginNotAllowed (not HTTPS) or Config (no path, an existing file that cannot be read or parsed,
// or a failed write).
Result<void> trust_origin(std::string_view origin);

}  // namespace korvel_sign_core::config
