#pragma once

// Test helpers for the application layer: a recording stand-in for the shell (AppHandle) and a
// subscriber that keeps the log events it receives.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel_sign_core/log.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_test {

namespace log = korvel_sign_core::log;

// Records what the application asks of the shell.
class FakeApp final : public korvel_signing_agent_lib::AppHandle {
 public:
  explicit FakeApp(std::shared_ptr<korvel_signing_agent_lib::AppState> state = nullptr)
      : state_(std::move(state)) {}

  std::shared_ptr<korvel_signing_agent_lib::AppState> state() override { return state_; }
  void listen(std::string event, Listener listener) override {
    listeners.emplace_back(std::move(event), std::move(listener));
  }
  korvel_sign_core::Result<std::vector<std::string>, std::string> deep_link_current() override {
    if (current_error) return korvel_sign_core::unexpected(*current_error);
    return current;
  }
  korvel_sign_core::Result<void, std::string> emit(std::string_view event,
                                                   std::string payload) override {
    emitted.emplace_back(std::string(event), payload);
    calls.push_back("emit");
    if (emit_error) return *emit_error;
    return {};
  }
  bool has_window(std::string_view label) override { return window && label == "main"; }
  void show_window(std::string_view label) override {
    calls.push_back("show " + std::string(label));
  }
  void unminimize_window(std::string_view label) override {
    calls.push_back("unminimize " + std::string(label));
  }
  void focus_window(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
  }
  void spawn(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  korvel_sign_core::BlockingPool& blocking() override { return blocking_jobs; }
  korvel_sign_core::BlockingPool& network() override { return blocking_jobs; }
  std::optional<korvel_updater::UpdaterSettings> updater_settings() override {
    return std::nullopt;
  }
  korvel_sign_core::Result<void, std::string> restart(
      const std::filesystem::path& executable) override {
    calls.push_back("restart " + executable.string());
    return std::string("not restarted");
  }

  // Delivers an event to the listeners registered for it, as the shell does.
  void deliver(const std::string& event, std::string_view payload) {
    for (auto& [name, listener] : listeners) {
      if (name == event) listener(*this, payload);
    }
  }
  // Runs the spawned jobs, as the worker pool would.
  void run_jobs() {
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& job : pending) job();
  }

  // Runs each blocking job at once, on the calling thread.
  struct InlineJobs final : korvel_sign_core::BlockingPool {
    void submit(std::function<void()> job) override { job(); }
  } blocking_jobs;
  std::shared_ptr<korvel_signing_agent_lib::AppState> state_;
  std::vector<std::pair<std::string, Listener>> listeners;
  std::vector<std::string> current;
  std::optional<std::string> current_error;
  std::optional<std::string> emit_error;
  bool window = true;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::string> calls;  // "emit", "show main", "unminimize main", "focus main"
  std::vector<std::function<void()>> jobs;
};

// One recorded event, with its fields as text (absent ones left out).
struct Recorded {
  log::Level level;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Keeps every event of every level.
class EventLog final : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void event(const log::Event& e) override {
    Recorded r{e.level, std::string(e.target), e.message, {}};
    for (const auto& f : e.fields) {
      if (!f.value) continue;
      std::string text;
      std::visit(
          [&text](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              text = v;
            } else if constexpr (std::is_same_v<V, log::Display>) {
              text = v.text;
            } else if constexpr (std::is_same_v<V, bool>) {
              text = v ? "true" : "false";
            } else {
              text = std::to_string(v);
            }
          },
          *f.value);
      r.fields.emplace(std::string(f.name), text);
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(r));
  }
  std::vector<Recorded> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> events_;
};

// Installs an EventLog for one scope.
class CapturedEvents {
 public:
  CapturedEvents() : log_(std::make_shared<EventLog>()), scope_(log_) {}
  const EventLog& operator*() const { return *log_; }
  const EventLog* operator->() const { return log_.get(); }

 private:
  std::shared_ptr<EventLog> log_;
  log::ScopedSubscriber scope_;
};

// A state with no PKCS#11 modules and the default configuration.
inline std::shared_ptr<korvel_signing_agent_lib::AppState> make_state(
    std::optional<std::string> pending = std::nullopt, bool dev = false) {
  auto provider = std::make_shared<korvel_sign_core::pkcs11::Pkcs11Provider>(
      std::vector<korvel_sign_core::pkcs11::DiscoveredModule>{},
      std::vector<korvel_sign_core::pkcs11::MissingModule>{});
  return std::make_shared<korvel_signing_agent_lib::AppState>(
      korvel_sign_core::config::AgentConfig{}, std::move(provider), std::move(pending), dev);
}

}  // namespace korvel_test
