#pragma once

// The logging facade every module emits its events through. An event has a level, a target (the
// emitting module, e.g. "korvel_sign_core::flow"), a message and named fields. Where events go
// (filter, line format, sinks) is decided by the process-wide subscriber that the application
// installs at start-up; without one, events are dropped.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvel_sign_core::log {

// From the most to the least severe.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// A value given for display: written bare, without quotes; its control characters are escaped
// like those of the message, so the event stays on one line.
struct Display {
  std::string text;
};

// A field value: a text (written quoted), a display value, a number or a boolean.
using Value = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  std::optional<Value> value;  // absent: the field is left out of the line

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string_view n, I v)
      : name(n) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
  template <class T>
  Field(std::string_view n, const std::optional<T>& v) : name(n) {
    if (v) value = Field(n, *v).value;
  }
};

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
};

// Receives the events. Implementations must be safe to call from any thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const Event& event) = 0;
};

// Installs the process-wide subscriber. Returns false, changing nothing, when one is already
// installed.
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber);

// Whether an event of this level and target would be recorded.
bool enabled(Level level, std::string_view target);

// Hands the event to the subscriber when it is enabled.
void emit(Event event);

inline void event(Level level, std::string_view target, std::string message,
                  std::initializer_list<Field> fields = {}) {
  if (!enabled(level, target)) return;
  emit(Event{level, target, std::move(message), std::vector<Field>(fields)});
}
inline void error(std::string_view target, std::string message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, std::move(message), fields);
}
inline void warn(std::string_view target, std::string message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, std::move(message), fields);
}
inline void info(std::string_view target, std::string message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, std::move(message), fields);
}
inline void debug(std::string_view target, std::string message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, std::move(message), fields);
}

// For tests: replaces the process-wide subscriber for the lifetime of this object, then puts
// the previous one back.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace korvel_sign_core::log
