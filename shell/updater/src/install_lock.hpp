#pragma once

// The lock that lets one install of an installation folder run at a time: a file beside the
// folder, opened for writing (network file systems grant an exclusive lock only on such a file),
// that exists only while an install holds it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_base/owner.hpp"
#include "korvel_base/result.hpp"

namespace korvel_updater::detail {

// The hidden name that the install's own files beside the installation folder `dir` take: "."
// followed by the folder's name and `suffix`.
std::string hidden_sibling_name(const std::filesystem::path& dir, std::string_view suffix);

class InstallLock {
 public:
  // Takes the lock of installs of `dir` without waiting. Fails with the reason: another install
  // holds it ("outra atualização do Agent está em andamento"), or the lock cannot be had here at
  // all (a name that is not this user's plain file, a file system without locks).
  static korvel_base::Result<InstallLock, std::string> take(const std::filesystem::path& dir);

  // Whether an install of `dir` could lock it: success also while another install holds the lock.
  // Leaves nothing behind.
  static korvel_base::Result<void, std::string> usable(const std::filesystem::path& dir);

  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) = delete;
  // Removes the file, then lets the lock go.
  ~InstallLock();

 private:
  InstallLock(std::filesystem::path path, korvel_base::Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // Takes the lock, or says whether it was busy (`busy`) or could not be had.
  static korvel_base::Result<InstallLock, std::string> attempt(const std::filesystem::path& dir,
                                                               bool& busy);

  std::filesystem::path path_;
  korvel_base::Fd fd_;
};

}  // namespace korvel_updater::detail
