#pragma once

// Replacing a dedicated installation folder with the content of an update package (a
// gzip-compressed tar of the folder's content), so that one complete installation is in place at
// every instant.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel_base/result.hpp"

namespace korvel_updater::detail {

struct Installation {
  std::filesystem::path dir;         // the installation folder
  std::filesystem::path executable;  // the agent executable, relative to `dir`
  // The most a package may take once unpacked: its files' bytes and one tar header (512 bytes)
  // for every entry, so that many empty entries count too.
  std::uint64_t max_unpacked_bytes = 0;
};

// Whether `install` can be replaced by the updater: a folder with the marker file that
// `cmake --install` writes, writable by this user. Success when it can, otherwise why not.
// Touches nothing.
korvel_base::Result<void, std::string> check_installation(const Installation& install);

// Removes the work folders that an install of `install` left beside it when it was killed, then
// unpacks `archive` into a new folder there, checks that it holds the agent executable and that
// every link in it stays inside it, writes it to the disk, swaps the two folders and removes the
// old one. One install of a folder at a time (InstallLock). On failure the
// installation is as it was and what was unpacked is gone. On failure, the reason.
korvel_base::Result<void, std::string> install_package(std::string_view archive,
                                                       const Installation& install);

}  // namespace korvel_updater::detail
