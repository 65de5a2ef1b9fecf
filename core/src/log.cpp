/*
 * Sends log events to one process-wide subscriber and drops them while none is installed.
 * enabled() and emit() hold their own shared reference, so a subscriber replaced meanwhile lives
 * until the call ends.
 */
#include "korvel_sign_core/log.hpp"

#include <atomic>

namespace korvel_sign_core::log {
namespace {

// The process-wide subscriber, installed once by the application at start-up.
std::atomic<std::shared_ptr<Subscriber>>& global() {
  static std::atomic<std::shared_ptr<Subscriber>> subscriber;
  return subscriber;
}

}  // namespace

bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::shared_ptr<Subscriber> expected;
  // The exchange succeeds only while the pointer is null, so later installers get false.
  return global().compare_exchange_strong(expected, std::move(subscriber));
}

bool enabled(Level level, std::string_view target) {
  auto s = global().load();
  return s && s->enabled(level, target);
}

void emit(Event event) {
  auto s = global().load();
  if (s && s->enabled(event.level, event.target)) s->event(event);
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : previous_(global().exchange(std::move(subscriber))) {}

ScopedSubscriber::~ScopedSubscriber() {
  // Nested scopes must end in reverse order, or an older subscriber comes back.
  global().store(std::move(previous_));
}

}  // namespace korvel_sign_core::log
