#pragma once

// Helpers shared by the PKCS#11 tests: temporary folders and environment variables set for one
// test (scoped_env.hpp), and a subscriber that keeps every log event.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel_sign_core/log.hpp"
#include "scoped_env.hpp"

namespace korvel_sign_core::testing {

// One captured event, its values turned into text.
struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(std::string_view name) const;
};

// Keeps every event of every level.
class CapturingSubscriber : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void event(const log::Event& event) override;
  std::vector<CapturedEvent> events() const;
  // The events with this message.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  // Every message and field value of every event, one per line.
  std::string all_text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace korvel_sign_core::testing
