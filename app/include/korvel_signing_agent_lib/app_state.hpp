#pragma once

// The state every command and handler shares, and AppHandle, the few shell operations the
// application uses; ShellApp (startup/shell_app.hpp) implements it over korvel_shell::Shell, and
// the tests implement it with a recording fake.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/blocking.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/flow.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/provider.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_signing_agent_lib/async_mutex.hpp"
#include "korvel_signing_agent_lib/flow_slot.hpp"
#include "korvel_signing_agent_lib/guarded.hpp"
#include "korvel_signing_agent_lib/restart_gate.hpp"
#include "korvel_updater/updater.hpp"

namespace korvel_signing_agent_lib {

// The log target of the application library's events.
inline constexpr std::string_view kLogTarget = "korvel_signing_agent_lib";
// The application's version.
inline constexpr std::string_view kVersion = KORVEL_VERSION;

// The record the self-updater keeps between finding an update and installing it: everything
// installing needs (version, running version, notes, download URL, signature, request settings).
using PendingUpdate = korvel_updater::UpdateRecord;

// The update slot: the update found by the last check that found one, until install_update
// takes it.
struct UpdateSlot {
  std::optional<PendingUpdate> pending;
  // How many records checks have stored so far. A failed installation puts its record back only
  // when no check has stored another since the record was taken.
  std::uint64_t stored = 0;
};

// The state every command and handler shares. Made once at start-up and kept until the process
// ends.
struct AppState {
  // `pkcs11` becomes both provider references.
  AppState(korvel_sign_core::config::AgentConfig config,
           std::shared_ptr<korvel_sign_core::pkcs11::Pkcs11Provider> pkcs11,
           std::optional<std::string> pending_url, bool dev);

  // Never changed after start; read without a lock.
  const korvel_sign_core::config::AgentConfig config;
  // One provider object, held as the signing interface and as the PKCS#11 provider.
  const std::shared_ptr<korvel_sign_core::SigningProvider> provider;
  const std::shared_ptr<korvel_sign_core::pkcs11::Pkcs11Provider> pkcs11;
  // The trust anchors of every operation's service connections, loaded once for all of them.
  const std::shared_ptr<korvel_sign_core::TrustAnchors> trust_anchors;
  // The launch link the front end has not taken yet; held only for one store or take.
  Guarded<std::optional<std::string>> pending_url;
  // The open signing operation with its number; held only to look at or replace it. Each flow
  // command holds the operation's own lock for its whole run, network exchanges and token work
  // included (flow_slot.hpp).
  Guarded<FlowSlot> flow;
  // The numbers of the launch links that reached open_request.
  OperationNumbers operations;
  // The cancellations still on their way to a service.
  PendingCancellations cancellations;
  // The restart into an installed update, held back while an operation is open.
  const std::shared_ptr<RestartGate> restart_gate = std::make_shared<RestartGate>();
  // The update found by the last check; held only to store or take the record, never across the
  // network or an installation.
  AsyncMutex<UpdateSlot> update;
  // The development flag.
  const bool dev;
};

// The shell operations the application uses.
class AppHandle {
 public:
  using Listener = std::function<void(AppHandle& app, std::string_view payload)>;

  virtual ~AppHandle() = default;

  // Any thread: the shared state (null before it was handed to the shell).
  virtual std::shared_ptr<AppState> state() = 0;

  // Main thread: calls `listener` on the main thread for every later event of that name.
  virtual void listen(std::string event, Listener listener) = 0;
  // Main thread: the launch links present at start.
  virtual korvel_sign_core::Result<std::vector<std::string>, std::string> deep_link_current() = 0;
  // Any thread: sends an event with a JSON payload to every web view; the error text on failure.
  virtual korvel_sign_core::Result<void, std::string> emit(std::string_view event,
                                                           std::string payload_json) = 0;

  // Whether a window of that label exists (off the main thread: assumed, and the operations
  // below are carried over to the main thread). The results of the operations are ignored by
  // the application.
  virtual bool has_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;

  // Any thread: runs `job` as a task on the asynchronous runtime's worker threads.
  virtual void spawn(std::function<void()> job) = 0;
  // The pool of blocking jobs: every PKCS#11 call runs there, never on a worker thread.
  virtual korvel_sign_core::BlockingPool& blocking() = 0;
  // The pool of the exchanges with the signing service and the update server: apart from the
  // token's, so that a driver that hangs delays the token's commands only.
  virtual korvel_sign_core::BlockingPool& network() = 0;

  // Any thread: the self-updater's settings given at start (none when nothing gave them).
  virtual std::optional<korvel_updater::UpdaterSettings> updater_settings() = 0;
  // Any thread: replaces this process with `executable` (the installed agent, after an update),
  // given the original arguments less the launch links already handled. Returns the reason when
  // the process could not be replaced; it then goes on as the single instance it was. A stand-in
  // for the shell returns success to say that it took the restart's place.
  virtual korvel_sign_core::Result<void, std::string> restart(
      const std::filesystem::path& executable) = 0;
};

}  // namespace korvel_signing_agent_lib
