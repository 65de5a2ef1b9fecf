#pragma once

// The application's shell operations (AppHandle) over the real GTK/WebKitGTK shell.

#include <atomic>
#include <memory>
#include <utility>

#include "korvel_shell/shell.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_signing_agent_lib {

class ShellApp final : public AppHandle {
 public:
  // Unattached: the shell is built after the single-instance callback that reaches it.
  // `updater` is what the update commands build their updater from.
  explicit ShellApp(korvel_updater::UpdaterSettings updater) : updater_(std::move(updater)) {}

  // Main thread, before the shell's event loop runs. The shell must outlive every use.
  void attach(korvel_shell::Shell& shell) { shell_.store(&shell, std::memory_order_release); }
  korvel_shell::Shell* shell() const { return shell_.load(std::memory_order_acquire); }

  std::shared_ptr<AppState> state() override;
  void listen(std::string event, Listener listener) override;
  korvel_sign_core::Result<std::vector<std::string>, std::string> deep_link_current() override;
  korvel_sign_core::Result<void, std::string> emit(std::string_view event,
                                                   std::string payload_json) override;
  bool has_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void spawn(std::function<void()> job) override;
  korvel_sign_core::BlockingPool& blocking() override { return blocking_; }
  korvel_sign_core::BlockingPool& network() override { return network_; }
  std::optional<korvel_updater::UpdaterSettings> updater_settings() override { return updater_; }
  korvel_sign_core::Result<void, std::string> restart(
      const std::filesystem::path& executable) override;

 private:
  // One of the shell's pools as the core sees it. A job submitted before the shell is attached,
  // or after its pool has shut down, is released without running.
  class BlockingJobs final : public korvel_sign_core::BlockingPool {
   public:
    BlockingJobs(const ShellApp& app, korvel_shell::ThreadPool& (korvel_shell::Shell::*pool)())
        : app_(app), pool_(pool) {}
    void submit(std::function<void()> job) override;
    bool runs_here() const override;

   private:
    const ShellApp& app_;
    korvel_shell::ThreadPool& (korvel_shell::Shell::*pool_)();
  };

  const korvel_updater::UpdaterSettings updater_;
  std::atomic<korvel_shell::Shell*> shell_{nullptr};
  BlockingJobs blocking_{*this, &korvel_shell::Shell::blocking};
  BlockingJobs network_{*this, &korvel_shell::Shell::network};
};

}  // namespace korvel_signing_agent_lib
