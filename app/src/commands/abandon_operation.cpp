/*
 * Abandons a signing operation and reports through a callback how that ended. If the operation can
 * be claimed beside its holder, the service is told over a separate connection; otherwise the code
 * waits for the flow itself, takes it and cancels it on the network pool. Both ways hold a ticket
 * from the state's cancellations while work is pending, and both measure the time left only when
 * the network job starts.
 */
#include "korvel_signing_agent_lib/commands/abandon_operation.hpp"

#include <string>
#include <utility>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"

namespace korvel_signing_agent_lib {

namespace {

using korvel_sign_core::SigningFlow;

bool open(const HeldFlow& flow) {
  return flow && still_open(flow->state().kind());
}

// Rounds toward zero, so 900 microseconds left gives 0, which the callers treat as expired.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// The service is told through a connection of its own, without the flow, which an exchange
// that may never end still holds.
void cancel_beside(AppHandle& app, AppState& state,
                   korvel_sign_core::protocol::LaunchRequest launch, Clock::time_point deadline) {
  // Taken before the job is queued, so the cancellation already counts while it waits for a
  // network thread.
  auto ticket = state.cancellations.start();
  app.network().submit([launch = std::move(launch), anchors = state.trust_anchors,
                        ticket = std::move(ticket), deadline] {
    // Time spent in the queue counts: with a deadline 5 s away and 2 s queued, both limits are 3
    // s.
    const auto left = left_until(deadline);
    if (left.count() <= 0) return;
    auto client = korvel_sign_core::KorvelClient::create(launch, {left, left}, anchors);
    if (!client) return;
    if (auto sent = client.value().cancel("user_cancelled"); !sent) {
      korvel_sign_core::log::warn("korvel_sign_core::flow",
                                  "cancel no servidor falhou: " + sent.error().message());
    }
  });
}

}  // namespace

void cancel_in_background(AppHandle& app, AppState& state, SigningFlow flow,
                          Clock::time_point deadline) {
  // Once the deadline has passed, the job sends no cancel and just lets go of the flow. The result
  // of the cancel is dropped, since the caller has already moved on.
  auto ticket = state.cancellations.start();
  auto abandoned = std::make_shared<SigningFlow>(std::move(flow));
  app.network().submit([abandoned = std::move(abandoned), ticket = std::move(ticket), deadline] {
    const auto left = left_until(deadline);
    if (left.count() > 0) {
      abandoned->limit_time({left, left});
      (void)abandoned->cancel();
    }
  });
}

void abandon_operation(AppHandle& app, std::shared_ptr<AppState> state,
                       std::shared_ptr<Operation> operation, bool open_only,
                       std::optional<Clock::time_point> deadline,
                       std::function<void(Abandoned how)> then) {
  switch (operation->claim_beside()) {
    case Operation::Claim::Already:
      return then(Abandoned::Nothing);
    case Operation::Claim::Beside:
      cancel_beside(app, *state, operation->launch, deadline.value_or(Clock::now() + kCancelLimit));
      operation->end();
      return then(Abandoned::Beside);
    case Operation::Claim::Holder:
      break;
  }
  // Counted as under way from now, so that whoever waits for the cancellations (the exit, a
  // restart) also waits for one that is still to take the flow.
  auto ticket = state->cancellations.start();
  // Built before the capture list below moves `ticket` away. Without a deadline it stays empty and
  // the wait has no bound of its own.
  std::optional<FlowDeadline> bound;
  if (deadline) {
    bound = FlowDeadline{*deadline, [then, ticket](const HeldFlow& flow) {
                           then(open(flow) ? Abandoned::Late : Abandoned::Nothing);
                         }};
  }
  AppHandle* handle = &app;
  with_operation(
      operation, app.network(),
      [handle, state = std::move(state), operation, open_only, deadline, then,
       ticket = std::move(ticket)](HeldFlow& flow) {
        // With `open_only`, a flow that is no longer open is left alone. The claim comes last, so
        // an operation with nothing to cancel is not claimed.
        const bool tell = open_only ? open(flow) : flow.has_value();
        if (!tell || !operation->claim()) return then(Abandoned::Nothing);
        // A given deadline covers the wait and the cancel together; without one, the full
        // kCancelLimit starts only now.
        cancel_in_background(*handle, *state, std::move(*flow),
                             deadline.value_or(Clock::now() + kCancelLimit));
        // Moving from the flow leaves the optional engaged, so it must be emptied for later users
        // to see that the flow is gone.
        flow.reset();
        then(Abandoned::Cancelled);
      },
      std::move(bound));
}

}  // namespace korvel_signing_agent_lib
