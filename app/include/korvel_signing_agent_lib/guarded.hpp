#pragma once

#include <mutex>
#include <utility>

namespace korvel_signing_agent_lib {

// A value behind a blocking mutex: lock() gives access for as long as the returned guard lives.
// Only for short stores and takes; nothing waits for another lock or for I/O while holding one.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace korvel_signing_agent_lib
