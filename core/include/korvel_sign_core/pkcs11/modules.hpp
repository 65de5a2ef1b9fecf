#pragma once

// Finding the PKCS#11 modules (the token makers' driver libraries) on this machine, without
// loading any of them: paths from KORVEL_PKCS11_MODULE, from the configuration file and from a
// built-in table of the makers' install locations.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_sign_core::pkcs11 {

// One usable module.
struct DiscoveredModule {
  std::filesystem::path path;  // canonical when canonicalisation worked, else as found
  std::string label;           // the maker's name, or where the path was configured
  bool test_only = false;      // a software token meant for tests

  friend bool operator==(const DiscoveredModule&, const DiscoveredModule&) = default;
};

// One configured path that is not a regular file.
struct MissingModule {
  std::filesystem::path path;  // after home expansion, not canonicalised
  std::string_view source;     // "KORVEL_PKCS11_MODULE" or "agent.toml"

  friend bool operator==(const MissingModule&, const MissingModule&) = default;
};

// The usable modules, in the order their sources were examined (the environment variable, then
// `configured`, then the built-in table); the first source to name a file wins. Never fails.
std::vector<DiscoveredModule> discover_modules(const std::vector<std::string>& configured);

// The paths named by the environment variable or by `configured` that are not regular files,
// each once. Never fails.
std::vector<MissingModule> missing_modules(const std::vector<std::string>& configured);

// Paths compared component by component, without consulting the file system: repeated
// separators, a trailing separator and "." components other than a leading one make no
// difference, so /a//b/ and /a/./b both equal /a/b.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A hash consistent with same_path.
struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const noexcept;
};

struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return same_path(a, b);
  }
};

// The file name of a module path for display, or the whole path when it has none.
std::string short_name(const std::filesystem::path& path);

}  // namespace korvel_sign_core::pkcs11
