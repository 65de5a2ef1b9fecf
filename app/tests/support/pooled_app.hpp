#pragma once

// The commands as the shell runs them: a stand-in for the shell (AppHandle) with a real worker
// pool and a real blocking pool, and a recorder of the calls the test dispatches and of the
// answers they get, in the order they arrive.

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel_shell/invocation.hpp"
#include "korvel_shell/thread_pool.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"
#include "korvel_signing_agent_lib/commands/commands.hpp"

namespace korvel_test {

// Runs tasks and blocking jobs on pools of their own; has no window and no events.
class PooledApp final : public korvel_signing_agent_lib::AppHandle {
 public:
  PooledApp(std::shared_ptr<korvel_signing_agent_lib::AppState> state, std::size_t workers = 2,
            std::size_t blocking = 4, std::size_t network = 4)
      : state_(std::move(state)),
        workers_(workers, "test-worker"),
        blocking_pool_(blocking, "test-blocking"),
        network_pool_(network, "test-network") {}
  // The blocking pools go first: their jobs may still hand continuations to the workers.
  ~PooledApp() override {
    blocking_pool_.shutdown();
    network_pool_.shutdown();
    workers_.shutdown();
  }

  std::shared_ptr<korvel_signing_agent_lib::AppState> state() override { return state_; }
  void listen(std::string, Listener) override {}
  korvel_sign_core::Result<std::vector<std::string>, std::string> deep_link_current() override {
    return std::vector<std::string>{};
  }
  korvel_sign_core::Result<void, std::string> emit(std::string_view, std::string) override {
    return {};
  }
  bool has_window(std::string_view) override { return false; }
  void show_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void spawn(std::function<void()> job) override {
    ++worker_jobs;
    workers_.submit(std::move(job));
  }
  korvel_sign_core::BlockingPool& blocking() override { return blocking_; }
  korvel_sign_core::BlockingPool& network() override { return network_; }
  std::optional<korvel_updater::UpdaterSettings> updater_settings() override {
    std::lock_guard lock(restart_mutex_);
    return updater_;
  }
  // Records the restart instead of replacing the process; answers as set_restart_failure says.
  korvel_sign_core::Result<void, std::string> restart(
      const std::filesystem::path& executable) override {
    std::lock_guard lock(restart_mutex_);
    restarts_.push_back(executable);
    if (restart_failure_) return *restart_failure_;
    return {};
  }

  std::size_t worker_threads() const { return workers_.size(); }
  // The executables restart() was asked to run, in order.
  std::vector<std::filesystem::path> restarts() const {
    std::lock_guard lock(restart_mutex_);
    return restarts_;
  }
  void set_updater(std::optional<korvel_updater::UpdaterSettings> settings) {
    std::lock_guard lock(restart_mutex_);
    updater_ = std::move(settings);
  }
  // What restart() answers: none (the default) stands for a replaced process.
  void set_restart_failure(std::optional<std::string> reason) {
    std::lock_guard lock(restart_mutex_);
    restart_failure_ = std::move(reason);
  }

  // When set, the jobs of both blocking pools are released unrun, as a pool that shuts down
  // does.
  std::atomic<bool> drop_blocking{false};
  // How many jobs each pool has been handed so far, the ones released unrun included.
  std::atomic<std::size_t> worker_jobs{0};
  std::size_t blocking_jobs() const { return blocking_.submitted; }
  std::size_t network_jobs() const { return network_.submitted; }

 private:
  struct Blocking final : korvel_sign_core::BlockingPool {
    Blocking(PooledApp& a, korvel_shell::ThreadPool& p) : app(a), pool(p) {}
    void submit(std::function<void()> job) override {
      ++submitted;
      if (app.drop_blocking) {
        job = nullptr;
      } else {
        pool.submit(std::move(job));
      }
    }
    bool runs_here() const override { return pool.runs_here(); }
    PooledApp& app;
    korvel_shell::ThreadPool& pool;
    std::atomic<std::size_t> submitted{0};
  };

  std::shared_ptr<korvel_signing_agent_lib::AppState> state_;
  mutable std::mutex restart_mutex_;
  std::optional<korvel_updater::UpdaterSettings> updater_;  // none: nothing registered
  std::optional<std::string> restart_failure_;
  std::vector<std::filesystem::path> restarts_;
  korvel_shell::ThreadPool workers_;
  korvel_shell::ThreadPool blocking_pool_;
  korvel_shell::ThreadPool network_pool_;
  Blocking blocking_{*this, blocking_pool_};
  Blocking network_{*this, network_pool_};
};

// One answer: a result (ok) or an error, as JSON text.
struct Answer {
  bool ok = false;
  std::string json;

  nlohmann::json value() const { return nlohmann::json::parse(json); }
  // For failures: the "code" of a command error.
  std::string code() const {
    auto v = value();
    return v.is_object() && v.contains("code") ? v["code"].get<std::string>() : std::string();
  }
};

// Dispatches calls and keeps their answers.
class Calls {
 public:
  using Clock = std::chrono::steady_clock;

  // Hands the call to the dispatcher as the shell does; returns its number, counted from 0.
  // A name the dispatcher does not take is answered "Command {} not found", as the shell does.
  std::size_t dispatch(korvel_signing_agent_lib::AppHandle& app, std::string name,
                       nlohmann::json args = nlohmann::json::object()) {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = answers_.size();
      answers_.emplace_back();
    }
    korvel_shell::Invocation invocation(name, std::move(args),
                                        [this, index](bool ok, std::string json) {
                                          std::lock_guard lock(mutex_);
                                          answers_[index] = Answer{ok, std::move(json)};
                                          order_.push_back(index);
                                          arrived_.notify_all();
                                        });
    if (!korvel_signing_agent_lib::commands::dispatch_command(app, invocation)) {
      invocation.reject_text("Command " + name + " not found");
    }
    return index;
  }

  // Waits for the answer of call `index`; none when it does not come in time.
  std::optional<Answer> wait(std::size_t index,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return answers_[index].has_value(); });
    return answers_[index];
  }

  // Dispatches and waits.
  Answer call(korvel_signing_agent_lib::AppHandle& app, std::string name,
              nlohmann::json args = nlohmann::json::object()) {
    auto answer = wait(dispatch(app, std::move(name), std::move(args)));
    return answer ? *answer : Answer{false, "\"no answer in time\""};
  }

  bool answered(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return answers_[index].has_value();
  }

  // The numbers of the answered calls, in the order their answers arrived.
  std::vector<std::size_t> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::optional<Answer>> answers_;
  std::vector<std::size_t> order_;
};

// Waits until no cancellation is on its way to a service (they are sent in the background);
// false when some still is after `timeout`.
inline bool cancellations_sent(korvel_signing_agent_lib::AppState& state,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto sent = std::make_shared<std::promise<void>>();
  auto future = sent->get_future();
  state.cancellations.when_none([sent] { sent->set_value(); });
  return future.wait_for(timeout) == std::future_status::ready;
}

// A state over these modules, with the default configuration.
inline std::shared_ptr<korvel_signing_agent_lib::AppState> state_with(
    std::vector<korvel_sign_core::pkcs11::DiscoveredModule> modules,
    std::vector<korvel_sign_core::pkcs11::MissingModule> missing = {}, bool dev = false) {
  auto provider = std::make_shared<korvel_sign_core::pkcs11::Pkcs11Provider>(std::move(modules),
                                                                             std::move(missing));
  return std::make_shared<korvel_signing_agent_lib::AppState>(
      korvel_sign_core::config::AgentConfig{}, std::move(provider), std::nullopt, dev);
}

}  // namespace korvel_test

namespace korvel_test {

// The launch link of a request of the service at `origin`.
inline std::string launch_link(std::string_view origin, std::string_view request) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = "korvel-sign://sign?origin=";
  for (const unsigned char c : origin) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      link += static_cast<char>(c);
    } else {
      link += '%';
      link += kHex[c >> 4];
      link += kHex[c & 15];
    }
  }
  link.append("&request=").append(request);
  return link;
}

}  // namespace korvel_test
