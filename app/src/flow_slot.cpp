#include "korvel_signing_agent_lib/flow_slot.hpp"

#include <string>
#include <utility>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_signing_agent_lib {

namespace {

using korvel_sign_core::FlowState;
using korvel_sign_core::SigningFlow;
using FlowGuard = AsyncMutex<HeldFlow>::Guard;

// The flow, held by one job: the guard goes before the operation that holds its mutex.
struct Held {
  std::shared_ptr<Operation> operation;
  FlowGuard guard;
};

bool passed(const std::optional<FlowDeadline>& deadline) {
  return deadline && Clock::now() >= deadline->at;
}

void run_late(const std::optional<FlowDeadline>& deadline, FlowGuard& guard) {
  if (deadline->late) deadline->late(*guard);
  guard.unlock();
}

bool open(const HeldFlow& flow) {
  return flow && still_open(flow->state().kind());
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// The service is told through a connection of its own, without the flow, which an exchange
// that may never end still holds.
void cancel_beside(AppHandle& app, AppState& state,
                   korvel_sign_core::protocol::LaunchRequest launch, Clock::time_point deadline) {
  auto ticket = state.cancellations.start();
  app.network().submit([launch = std::move(launch), anchors = state.trust_anchors,
                        ticket = std::move(ticket), deadline] {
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

bool still_open(FlowState::Kind kind) {
  return kind == FlowState::Kind::Created || kind == FlowState::Kind::Fetched ||
         kind == FlowState::Kind::Prepared;
}

Operation::Operation(std::uint64_t number_, SigningFlow initial, std::shared_ptr<RestartGate> gate)
    : number(number_),
      launch(initial.launch()),
      flow(HeldFlow(std::move(initial))),
      gate_(std::move(gate)) {
  gate_->opened();
}

Operation::~Operation() {
  end();
}

bool Operation::begin_exchange() {
  std::lock_guard lock(mutex_);
  if (stopping_ || abandoned_) return false;
  exchanging_ = true;
  return true;
}

bool Operation::end_exchange() {
  std::lock_guard lock(mutex_);
  exchanging_ = false;
  return abandoned_;
}

bool Operation::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool Operation::over() const {
  std::lock_guard lock(mutex_);
  return ended_ || abandoned_;
}

void Operation::end() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(ended_, true)) return;
  }
  gate_->ended();
}

Operation::Claim Operation::claim_beside() {
  std::lock_guard lock(mutex_);
  if (abandoned_) return Claim::Already;
  if (exchanging_) {
    abandoned_ = true;
    return Claim::Beside;
  }
  stopping_ = true;
  return Claim::Holder;
}

bool Operation::claim() {
  std::lock_guard lock(mutex_);
  return !std::exchange(abandoned_, true);
}

std::shared_ptr<PendingCancellations::Ticket> PendingCancellations::start() {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  return std::make_shared<Ticket>(*this);
}

void PendingCancellations::when_none(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (running_ > 0) {
      waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void PendingCancellations::ended() {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    if (--running_ > 0) return;
    ready.swap(waiters_);
  }
  for (auto& done : ready) done();
}

void with_operation(std::shared_ptr<Operation> operation, korvel_sign_core::BlockingPool& pool,
                    std::function<void(HeldFlow& flow)> work,
                    std::optional<FlowDeadline> deadline) {
  auto& mutex = operation->flow;
  mutex.lock([&pool, operation = std::move(operation), work = std::move(work),
              deadline = std::move(deadline)](FlowGuard guard) mutable {
    // This runs where the flow came free (here, or inside the release by the previous holder's
    // job): only a look at the clock; the work goes to the pool.
    if (passed(deadline)) return run_late(deadline, guard);
    auto held = std::make_shared<Held>(Held{std::move(operation), std::move(guard)});
    pool.submit(
        [held = std::move(held), work = std::move(work), deadline = std::move(deadline)]() mutable {
          auto hold = std::move(held);
          if (passed(deadline)) return run_late(deadline, hold->guard);
          work(*hold->guard);
          if (!open(*hold->guard)) hold->operation->end();
          hold->guard.unlock();
        });
  });
}

void cancel_in_background(AppHandle& app, AppState& state, SigningFlow flow,
                          Clock::time_point deadline) {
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
        const bool tell = open_only ? open(flow) : flow.has_value();
        if (!tell || !operation->claim()) return then(Abandoned::Nothing);
        cancel_in_background(*handle, *state, std::move(*flow),
                             deadline.value_or(Clock::now() + kCancelLimit));
        flow.reset();
        then(Abandoned::Cancelled);
      },
      std::move(bound));
}

}  // namespace korvel_signing_agent_lib
