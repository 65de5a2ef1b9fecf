#include "install_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvel_base/system_error_text.hpp"

namespace korvel_updater::detail {
namespace {

namespace fs = std::filesystem;
using korvel_base::Fd;
using korvel_base::system_error_text;
using korvel_base::unexpected;

constexpr int kAttempts = 3;

fs::path lock_path(const fs::path& dir) {
  return dir.parent_path() / hidden_sibling_name(dir, ".update-lock");
}

std::string cannot_lock(const fs::path& dir, const std::string& why) {
  return "não foi possível reservar a pasta " + dir.parent_path().string() + ": " + why;
}

}  // namespace

std::string hidden_sibling_name(const fs::path& dir, std::string_view suffix) {
  // Built piece by piece: g++'s optimiser mistakes "." + name for an overlapping copy.
  std::string name = ".";
  name += dir.filename().string();
  name += suffix;
  return name;
}

korvel_base::Result<InstallLock, std::string> InstallLock::attempt(const fs::path& dir,
                                                                   bool& busy) {
  busy = false;
  const fs::path path = lock_path(dir);
  // Not through a link, and no wait on a FIFO planted in its place.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return unexpected(cannot_lock(dir, path.string() + ": " + system_error_text(errno)));
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return unexpected(cannot_lock(dir, system_error_text(errno)));
  if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    return unexpected(cannot_lock(dir, path.string() + " não é um arquivo deste usuário"));
  }
  // A lock of the open file itself, not of the process: two installs in one process exclude each
  // other as two processes do, on a local disk and on a network file system alike.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      busy = true;
      return unexpected(std::string("outra atualização do Agent está em andamento"));
    }
    return unexpected(cannot_lock(dir, system_error_text(errno)));
  }
  // The holder before us removes the file before it lets go: a file that is no longer the one
  // under the name is locked in vain.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    busy = true;
    return unexpected(std::string("outra atualização do Agent está em andamento"));
  }
  return InstallLock(path, std::move(fd));
}

korvel_base::Result<InstallLock, std::string> InstallLock::take(const fs::path& dir) {
  // A name that an install removed just as it was opened is tried again.
  for (int i = 1;; ++i) {
    bool busy = false;
    auto taken = attempt(dir, busy);
    if (taken || !busy || i == kAttempts) return taken;
  }
}

korvel_base::Result<void, std::string> InstallLock::usable(const fs::path& dir) {
  bool busy = false;
  if (auto taken = attempt(dir, busy); !taken && !busy) return unexpected(taken.error());
  return {};
}

InstallLock::~InstallLock() {
  if (fd_) ::unlink(path_.c_str());
}

}  // namespace korvel_updater::detail
