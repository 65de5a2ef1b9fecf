/*
 * Turns log events into plain text as they arrive and keeps them for tests to search. A mutex
 * guards the list, and the searches work on the copy that events() returns, so they hold no lock
 * while they compare or join text.
 */
#include "pkcs11_test_util.hpp"

#include <fmt/format.h>

#include <variant>

namespace korvel_sign_core::testing {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    // With repeated names the first field wins.
    if (n == name) return v;
  }
  return std::nullopt;
}

void CapturingSubscriber::event(const log::Event& event) {
  CapturedEvent e{event.level, std::string(event.target), event.message, {}};
  for (const log::Field& f : event.fields) {
    // A field without a value is left out, so field() finds nothing for it.
    if (!f.value) continue;
    std::string text = std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<V, log::Display>) {
            return v.text;
          } else {
            return fmt::format("{}", v);
          }
        },
        *f.value);
    e.fields.emplace_back(std::string(f.name), std::move(text));
  }
  // Taken after the text is built, so formatting does not hold up other threads.
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

std::vector<CapturedEvent> CapturingSubscriber::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> CapturingSubscriber::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    // The whole message must match, not a part of it.
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::string CapturingSubscriber::all_text() const {
  std::string out;
  for (const auto& e : events()) {
    out += e.message + "\n";
    for (const auto& [n, v] : e.fields) out += n + "=" + v + "\n";
  }
  return out;
}

}  // namespace korvel_sign_core::testing
