#pragma once

// The owner types of every layer: `Owner` for a C handle freed by one function, `Fd` for a file
// descriptor. A class of its own is for a resource whose release takes more than one call.

#include <unistd.h>

#include <memory>
#include <utility>

namespace korvel_base {

// Calls `Free` on a non-null pointer (unique_ptr never passes null).
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// A unique_ptr to `T` freed by `Free`.
template <class T, auto Free>
using Owner = std::unique_ptr<T, Deleter<Free>>;

// An open file descriptor, closed when its owner goes.
class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the descriptor now (when there is one), whatever close(2) answers.
  void reset() noexcept { close(); }
  // Closes the descriptor now; the result of close(2), 0 when there was nothing to close.
  int close() noexcept {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvel_base
