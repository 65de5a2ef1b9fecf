#pragma once

// A mutex that nobody waits for on a thread: a caller that finds it held is parked as a
// continuation and resumed, in the order of asking, when the holder lets go. The holder may keep
// it across any number of waits (network exchanges, token work) without tying up a thread of
// the waiters.
//
//   slot.lock([](AsyncMutex<T>::Guard guard) {
//     // the lock is ours for as long as `guard` (or a guard moved from it) lives
//   });
//
// The continuation runs on the calling thread when the mutex is free, else on the thread that
// releases it, inside that release. It should therefore only hand the guard to the place where
// the work runs (a job of a pool), not do the work itself.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel_signing_agent_lib {

template <class T>
class AsyncMutex {
 public:
  // Holds the lock while it lives. Move-only; releasing it hands the lock to the next waiter.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether this guard still holds the lock.
    explicit operator bool() const noexcept { return owner_ != nullptr; }

    // Releases the lock now; the guard is empty afterwards.
    void unlock() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) noexcept : owner_(owner) {}
    AsyncMutex* owner_;
  };

  using Waiter = std::function<void(Guard)>;

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Waiters still parked are released without running.
  ~AsyncMutex() = default;

  // Gives the lock to `waiter`: at once when the mutex is free, else after every earlier waiter
  // has had it. Never blocks.
  void lock(Waiter waiter) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      held_ = true;
    }
    waiter(Guard(this));
  }

  // The lock when it is free, else nothing. Never blocks and never queues.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (held_) return std::nullopt;
    held_ = true;
    return Guard(this);
  }

  // How many callers are parked now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  // The holder lets go: the first waiter gets the lock, or the mutex becomes free.
  void release() {
    Waiter next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    // Still held: ownership passes straight to `next`, so nobody can slip in between.
    next(Guard(this));
  }

  mutable std::mutex mutex_;  // guards held_ and waiters_ only, never the value
  bool held_ = false;
  std::deque<Waiter> waiters_;
  T value_{};
};

}  // namespace korvel_signing_agent_lib
