#include "korvel_signing_agent_lib/commands/exit_cancel.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "korvel_base/scope_exit.hpp"
#include "korvel_sign_core/log.hpp"

namespace korvel_signing_agent_lib {

namespace log = korvel_sign_core::log;

namespace {

void too_late() {
  log::warn(kLogTarget, "operação aberta não cancelada no servidor: o tempo de saída acabou");
}

}  // namespace

void cancel_open_flow_at_exit(AppHandle& app, Clock::time_point deadline,
                              std::function<void()> done) {
  // `done` runs when the last holder lets go: on every path, a job dropped unrun included.
  auto finish =
      std::make_shared<korvel_base::ScopeExit<std::function<void()>>>([done = std::move(done)] {
        if (done) done();
      });
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;
  // The program ends: an installed update that waited for the operation starts next time,
  // without reopening the window the user has just closed.
  state->restart_gate->closing();
  AppState* raw = state.get();
  // Once the operation is given up (or its time is up), what the cancellations already under
  // way still need is waited for too; `finish` goes with the last of them.
  auto then_wait = [raw, finish] { raw->cancellations.when_none([finish] {}); };
  const std::shared_ptr<Operation> operation = state->flow.lock()->current;
  if (!operation) return then_wait();
  // Given up beside an exchange that holds it (the exchange may never end), else once a
  // command that holds it (a running sign) lets go, if that comes in time; a sign that ends in
  // time leaves a completed flow, which needs nothing.
  abandon_operation(app, state, operation, /*open_only=*/true, deadline,
                    [raw, operation, then_wait](Abandoned how) {
                      if (how == Abandoned::Beside || how == Abandoned::Cancelled) {
                        log::warn(kLogTarget,
                                  "janela fechada com a operação aberta; cancelando no servidor");
                        std::shared_ptr<Operation> taken;
                        {
                          auto slot = raw->flow.lock();
                          if (slot->current == operation) taken = std::move(slot->current);
                        }
                      } else if (how == Abandoned::Late) {
                        too_late();
                      }
                      then_wait();
                    });
}

}  // namespace korvel_signing_agent_lib
