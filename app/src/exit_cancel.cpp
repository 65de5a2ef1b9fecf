#include "korvel_signing_agent_lib/exit_cancel.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "korvel_sign_core/log.hpp"
#include "korvel_signing_agent_lib/signing_commands.hpp"

namespace korvel_signing_agent_lib {

namespace log = korvel_sign_core::log;
using Clock = std::chrono::steady_clock;

namespace {

using FlowGuard = AsyncMutex<std::optional<korvel_sign_core::SigningFlow>>::Guard;

// Calls `done` when the last holder lets go: on every path, a job dropped unrun included.
class Finish {
 public:
  explicit Finish(std::function<void()> done) : done_(std::move(done)) {}
  Finish(const Finish&) = delete;
  Finish& operator=(const Finish&) = delete;
  ~Finish() {
    if (done_) done_();
  }

 private:
  std::function<void()> done_;
};

// The slot, held by the exit job: the guard goes before the state that holds its mutex.
struct HeldFlow {
  std::shared_ptr<AppState> state;
  FlowGuard guard;
};

void too_late() {
  log::warn(kLogTarget, "operação aberta não cancelada no servidor: o tempo de saída acabou");
}

}  // namespace

void cancel_open_flow_at_exit(AppHandle& app, Clock::time_point deadline,
                              std::function<void()> done) {
  auto finish = std::make_shared<Finish>(std::move(done));
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;
  AppHandle* handle = &app;
  state->flow.lock([handle, state, deadline, finish](FlowGuard guard) {
    // This runs where the slot came free (here, or in the release by a command's job): only a
    // look at the state; the request goes to the blocking pool.
    const auto& slot = *guard;
    if (!slot || !commands::still_open(slot->state().kind())) return;
    if (Clock::now() >= deadline) return too_late();
    auto held = std::make_shared<HeldFlow>(HeldFlow{state, std::move(guard)});
    handle->blocking().submit([held, deadline, finish] {
      auto& flow = *held->guard;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return too_late();
      log::warn(kLogTarget, "janela fechada com a operação aberta; cancelando no servidor");
      flow->limit_time({left, left});
      (void)flow->cancel();
      flow.reset();
      held->guard.unlock();
    });
  });
}

}  // namespace korvel_signing_agent_lib
