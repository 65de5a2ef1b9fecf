#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "korvel_base/owner.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "logging/detail.hpp"

namespace korvel_signing_agent_lib::logging {

namespace utf8 = korvel_sign_core::utf8;

namespace {

using korvel_base::Fd;

// A symbolic link planted in place of the log file is not followed: the open fails instead of
// appending to whatever the link names.
Fd open_append(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
}

// How long a line waits for another process that holds the file's lock. The holder writes one
// line under it, so this is only reached when that process is stopped or its disk stalls.
constexpr std::chrono::milliseconds kLockWait{500};

// The file's own lock, held across one line's write and, when the line was cut, its cut-back:
// another process appending to the same file (a second start, before it hands over) then cannot
// add its line between the two and lose it to the cut. When the lock cannot be had in time the
// line is written all the same, and a cut line is not taken back.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) ||
          std::chrono::steady_clock::now() >= deadline) {
        return;
      }
      ::usleep(1000);
    }
    held_ = true;
  }
  ~FileLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Takes the last `accepted` bytes (the start of a cut line) back out of the file. Only while the
// lock is held, and only when the file still ends where this write left it: a writer that does
// not take the lock may have appended since, and its line must stay.
bool cut_back(int fd, std::uint64_t accepted, const FileLock& lock) {
  if (!lock.held()) return false;
  // An appending write leaves the offset at the end of what it wrote.
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0 || st.st_size != end ||
      static_cast<std::uint64_t>(end) < accepted) {
    return false;
  }
  return ::ftruncate(fd, end - static_cast<off_t>(accepted)) == 0;
}

}  // namespace

namespace detail {

std::error_code write_fully(int fd, std::string_view data, std::uint64_t& accepted) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    accepted += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_stderr(std::string_view data) {
  std::uint64_t ignored = 0;
  return write_fully(STDERR_FILENO, data, ignored);
}

}  // namespace detail

struct FileLog::State {
  std::mutex mutex;
  std::filesystem::path path;
  std::uint64_t max_bytes = kMaxBytes;
  std::uint64_t written = 0;
  Fd file;
  // The file ends in part of a line that could not be taken back.
  bool line_cut = false;

  // Shifts the generations up by one and starts a new current file. Every failure is ignored:
  // what did not move stays where it is, and a failed reopen leaves standard error alone.
  void rotate() {
    file.reset();
    ::unlink(rotated_path(path, 3).c_str());
    ::rename(rotated_path(path, 2).c_str(), rotated_path(path, 3).c_str());
    ::rename(rotated_path(path, 1).c_str(), rotated_path(path, 2).c_str());
    ::rename(path.c_str(), rotated_path(path, 1).c_str());
    file = open_append(path);
    written = 0;
    line_cut = false;
  }
};

std::filesystem::path rotated_path(const std::filesystem::path& path, unsigned n) {
  std::filesystem::path base = path;
  // "dir/" names "dir".
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  const std::filesystem::path name = base.filename();
  if (name.empty() || name == "." || name == "..") {
    return base / ("agent.log." + std::to_string(n));
  }
  return base.parent_path() / (utf8::path_text(name) + "." + std::to_string(n));
}

korvel_sign_core::Result<FileLog, std::error_code> FileLog::open(std::filesystem::path path,
                                                                 std::uint64_t max_bytes) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    // New folders get 0777 before the umask; existing ones are left alone.
    std::filesystem::create_directories(parent, ec);
    if (ec) return korvel_sign_core::unexpected(ec);
  }
  Fd fd = open_append(path);
  if (!fd) return korvel_sign_core::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;

  auto state = std::make_unique<State>();
  state->path = std::move(path);
  state->max_bytes = max_bytes;
  state->written = size;
  state->file = std::move(fd);
  return FileLog(std::move(state));
}

FileLog::FileLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLog::FileLog(FileLog&&) noexcept = default;
FileLog& FileLog::operator=(FileLog&&) noexcept = default;
FileLog::~FileLog() = default;

FileLogWriter FileLog::make_writer() {
  return FileLogWriter(*state_);
}

const std::filesystem::path& FileLog::path() const {
  return state_->path;
}

std::uint64_t FileLog::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

FileLogWriter::FileLogWriter(FileLog::State& state) : lock_(state.mutex), state_(&state) {
  // The threshold is checked before a line is written, so the line that crosses it still goes
  // whole into the current file.
  if (state_->written >= state_->max_bytes) state_->rotate();
}

std::error_code FileLogWriter::write_all(std::string_view line) {
  std::error_code file_error;
  if (!line.empty() && state_->file) {
    const int fd = state_->file.get();
    const FileLock lock(fd);
    std::uint64_t accepted = 0;
    if (state_->line_cut) {
      // An earlier line was cut and could not be taken back: end it, so that this one is not
      // glued onto its remains.
      file_error = detail::write_fully(fd, "\n", accepted);
      state_->written += std::exchange(accepted, 0);
      if (!file_error) state_->line_cut = false;
    }
    if (!file_error) {
      file_error = detail::write_fully(fd, line, accepted);
      state_->written += accepted;
    }
    if (file_error && accepted > 0) {
      // A full disk (or a size limit) took only the start of the line. Cut the file back to
      // where the line began; when that cannot be done safely, the next line starts on a new
      // line.
      if (cut_back(fd, accepted, lock)) {
        state_->written -= std::min(state_->written, accepted);
      } else {
        state_->line_cut = true;
      }
    }
  }
  const std::error_code stderr_error = detail::write_stderr(line);
  return file_error ? file_error : stderr_error;
}

}  // namespace korvel_signing_agent_lib::logging
