#include "korvel_signing_agent_lib/exit_cancel.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "korvel_sign_core/log.hpp"
#include "korvel_signing_agent_lib/signing_commands.hpp"

namespace korvel_signing_agent_lib {

namespace log = korvel_sign_core::log;

namespace {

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

void too_late() {
  log::warn(kLogTarget, "operação aberta não cancelada no servidor: o tempo de saída acabou");
}

}  // namespace

void cancel_open_flow_at_exit(AppHandle& app, Clock::time_point deadline,
                              std::function<void()> done) {
  auto finish = std::make_shared<Finish>(std::move(done));
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;
  AppState* raw = state.get();
  AppHandle* handle = &app;
  // Once the slot is ours (or its time is up), what the cancellations already under way still
  // need is waited for too; `finish` goes with the last of them.
  auto then_wait = [raw, finish] { raw->cancellations.when_none([finish] {}); };
  with_slot(
      state, app.network(),
      [handle, raw, deadline, then_wait](FlowSlot& slot) {
        if (slot.flow && commands::still_open(slot.flow->state().kind())) {
          log::warn(kLogTarget, "janela fechada com a operação aberta; cancelando no servidor");
          auto flow = std::move(*slot.flow);
          slot.flow.reset();
          cancel_in_background(*handle, *raw, std::move(flow), deadline);
        }
        then_wait();
      },
      SlotDeadline{deadline, [then_wait](const FlowSlot& slot) {
                     if (slot.flow && commands::still_open(slot.flow->state().kind())) too_late();
                     then_wait();
                   }});
}

}  // namespace korvel_signing_agent_lib
