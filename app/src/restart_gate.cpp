/*
 * Holds back a restart callback while links are being opened or operations are open. Each call
 * that lowers a count ends in release, which runs the held callback once both are zero.
 */
#include "korvel_signing_agent_lib/restart_gate.hpp"

#include <utility>

namespace korvel_signing_agent_lib {

void RestartGate::link_arrived() {
  std::lock_guard lock(mutex_);
  ++opening_;
}

void RestartGate::link_settled() {
  std::unique_lock lock(mutex_);
  if (opening_ > 0) --opening_;
  release(lock);
}

void RestartGate::opened() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void RestartGate::ended() {
  std::unique_lock lock(mutex_);
  if (open_ > 0) --open_;
  release(lock);
}

RestartGate::Outcome RestartGate::run_when_idle(std::function<void()> restart) {
  std::unique_lock lock(mutex_);
  if (closing_) return Outcome::Dropped;
  if (opening_ > 0 || open_ > 0) {
    // A newer request replaces the one still held, so at most one waits.
    held_ = std::move(restart);
    return Outcome::Held;
  }
  lock.unlock();
  restart();
  return Outcome::Now;
}

void RestartGate::closing() {
  // Declared before the lock, so the dropped callback is destroyed after the mutex is released.
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  closing_ = true;
  dropped.swap(held_);
}

void RestartGate::release(std::unique_lock<std::mutex>& lock) {
  if (closing_ || opening_ > 0 || open_ > 0 || !held_) return;
  auto restart = std::exchange(held_, nullptr);
  lock.unlock();
  restart();
}

}  // namespace korvel_signing_agent_lib
