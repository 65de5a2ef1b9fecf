#pragma once

// The self-updater: asks the update server whether a newer version of the agent is published,
// downloads its package, verifies the package's minisign signature with the configured public
// key, and replaces the installation folder with the package's content. It knows nothing of what
// it updates beyond the installation folder and the executable in it.
//
// The update server's contract:
// - A GET of each endpoint in turn (until one answers), after replacing in it, first in their
//   percent-encoded forms ("%7B%7Btarget%7D%7D") then in their plain forms, "{{current_version}}"
//   (the running version), "{{target}}" (kTarget), "{{arch}}" (kArch) and "{{bundle_type}}"
//   (kBundleType), with "Accept: application/json" unless the configured headers name an Accept.
// - 204: no update. Another status outside 200-299: an error. A 2xx body is a JSON object with
//   "version" (or "name"), optional "notes" and "pub_date" (RFC 3339), and either "url" and
//   "signature" or "platforms", an object keyed "linux-<arch>-<bundle type>" or "linux-<arch>"
//   (looked up in that order) whose values hold "url" and "signature".
// - An update exists when the published version is greater than the running one (SemVer order).
// - The package: a gzip-compressed tar of the installation folder's content, fetched with
//   "Accept: application/octet-stream" (unless the headers name an Accept), at most
//   kMaxPackageBytes; its signature is the Base64 of a minisign signature file ("ED" prehashed
//   or legacy "Ed") made with the configured key.
//
// The installation: a folder that holds the agent alone, as `cmake --install` writes it under a
// prefix of its own (/opt/korvel-signing-agent, ~/.local/opt/korvel-signing-agent), recognised by
// the marker file kInstallMarker at its top. Any other layout (a distribution's package, a shared
// prefix) is an error and nothing is touched. Nothing is unpacked before the signature holds; the
// package is unpacked into a new folder beside the installation (refusing absolute paths, "..",
// links that point outside, hard links to symbolic links, device, FIFO or socket entries, and
// more than max_unpacked_bytes), must hold the agent executable, is written to the disk, and is
// swapped in with one rename (RENAME_EXCHANGE), so that one complete installation is in place
// at every instant; the old folder is removed afterwards. Any failure leaves the installation
// as it was and removes what was unpacked; work folders left by an install that was killed are
// removed by the next one.
//
// Use (all calls block; run them off the main thread):
//
//   auto built = korvel_updater::Updater::build(settings);
//   if (!built) { report built.error().message; }
//   auto checked = built.value().check();
//   if (!checked) { report checked.error().message; }
//   else if (checked.value()) { offer *checked.value(); keep the UpdateRecord }
//   ...
//   auto installed = updater.download_and_install(record);
//   if (!installed) { report installed.error().message; }
//   else { shell.restart(updater.executable()); }

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_base/result.hpp"
#include "korvel_updater/minisign.hpp"
#include "korvel_updater/semver.hpp"

namespace korvel_updater {

// The values of the endpoint's placeholders on this build.
inline constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#else
#error "the updater's architecture name of this build is not known"
#endif
// Our Linux package form: a gzip-compressed tar of the installation folder.
inline constexpr std::string_view kBundleType = "tarball";
// The file at the top of an installation folder that the updater may replace.
inline constexpr std::string_view kInstallMarker = ".korvel-self-update";
// Larger packages are refused (a real one is a few MiB); manifests are much smaller.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} << 20;
// The most a package may take once unpacked (its files and one tar header per entry): gzip packs
// a disk-filling content into a package far under the download limit.
inline constexpr std::uint64_t kMaxUnpackedBytes = kMaxPackageBytes;
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The time a check may take when the settings give none. Downloads have no overall limit of
// their own; a transfer that stalls for a minute fails.
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout{30'000};

using UpdaterHeaders = std::vector<std::pair<std::string, std::string>>;

// Why an operation of the updater failed; its calls give korvel_base::Result<T, UpdaterError>.
struct UpdaterError {
  std::string message;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest URLs (HTTPS), tried in order
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;         // the running version, a semantic version
  UpdaterHeaders headers;              // sent with every request
  std::optional<std::string> proxy;    // a proxy URL; unset: the environment's proxies
  std::optional<std::chrono::milliseconds> timeout;  // per request; unset: see above
  // The installation folder; unset: the folder above the one holding the running executable
  // (<installation>/bin/ or <installation>/libexec/).
  std::optional<std::filesystem::path> install_dir;
  // The agent executable, relative to the installation folder; empty: "bin/" and the running
  // executable's file name.
  std::filesystem::path executable;
  // Larger unpacked packages are refused.
  std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes;
};

// An update found by a check: everything installing it needs.
struct UpdateRecord {
  std::string version;          // the published version
  std::string current_version;  // the running version
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as published
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  UpdaterHeaders headers;
  std::optional<std::string> proxy;
  std::optional<std::chrono::milliseconds> timeout;
};

class Updater {
 public:
  // Fails when no endpoint is configured, an endpoint is not an HTTPS URL, the public key is
  // empty or not a minisign public key, or the running version is not a semantic version.
  static korvel_base::Result<Updater, UpdaterError> build(UpdaterSettings settings);

  // Blocking. No update (nullopt), the update found, or why the check failed.
  korvel_base::Result<std::optional<UpdateRecord>, UpdaterError> check() const;

  // Blocking (it looks at the installation folder, no network). Whether download_and_install
  // would refuse the record before fetching anything: the package's URL is not HTTPS, or this
  // installation is not one the updater may replace (or whose install lock this file system
  // does not grant). Success when it may be installed; an update that cannot be is not worth
  // offering.
  korvel_base::Result<void, UpdaterError> installable(const UpdateRecord& record) const;

  // Blocking. Downloads the record's package, verifies it and replaces the installation with
  // it; on failure, why not (the installation then is as it was).
  korvel_base::Result<void, UpdaterError> download_and_install(const UpdateRecord& record) const;

  // The installed agent executable (to restart after an installation); empty when the running
  // executable could not be found and no installation folder was given.
  std::filesystem::path executable() const;
  const std::filesystem::path& install_dir() const { return install_dir_; }
  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, minisign::PublicKey key, SemVer current);

  UpdaterSettings settings_;
  minisign::PublicKey key_;
  SemVer current_;
  std::filesystem::path install_dir_;
  std::filesystem::path executable_;  // relative to install_dir_
};

}  // namespace korvel_updater
