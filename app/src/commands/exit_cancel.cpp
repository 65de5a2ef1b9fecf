#include "korvel_signing_agent_lib/commands/exit_cancel.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"
#include "korvel_signing_agent_lib/commands/signing_commands.hpp"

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

// The operation is in an exchange with its service that may never end (a stalled fetch): the
// service is told now, through a connection of its own, without waiting for the exchange.
// Returns whether it was.
bool cancel_beside_exchange(AppHandle& app, AppState& state, Clock::time_point deadline) {
  auto launch = *state.exchanging.lock();
  if (!launch) return false;
  log::warn(kLogTarget, "janela fechada com a operação aberta; cancelando no servidor");
  auto ticket = state.cancellations.start();
  app.network().submit([launch = std::move(*launch), anchors = state.trust_anchors,
                        ticket = std::move(ticket), deadline] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return too_late();
    auto client = korvel_sign_core::KorvelClient::create(launch, {left, left}, anchors);
    if (!client) return;
    if (auto sent = client.value().cancel("user_cancelled"); !sent) {
      log::warn("korvel_sign_core::flow", "cancel no servidor falhou: " + sent.error().message());
    }
  });
  return true;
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
  // Told beside the exchange: the slot is not waited for, the exchange may never end.
  if (cancel_beside_exchange(app, *state, deadline)) return then_wait();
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
