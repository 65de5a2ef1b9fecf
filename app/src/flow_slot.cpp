#include "korvel_signing_agent_lib/flow_slot.hpp"

#include <utility>

#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_signing_agent_lib {

namespace {

using FlowGuard = AsyncMutex<FlowSlot>::Guard;

// The slot, held by one job: the guard goes before the state that holds its mutex.
struct HeldSlot {
  std::shared_ptr<AppState> state;
  FlowGuard guard;
};

bool passed(const std::optional<SlotDeadline>& deadline) {
  return deadline && Clock::now() >= deadline->at;
}

void run_late(const std::optional<SlotDeadline>& deadline, FlowGuard& guard) {
  if (deadline->late) deadline->late(*guard);
  guard.unlock();
}

}  // namespace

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

void with_slot(std::shared_ptr<AppState> state, korvel_sign_core::BlockingPool& pool,
               std::function<void(FlowSlot& slot)> work, std::optional<SlotDeadline> deadline) {
  auto& mutex = state->flow;
  mutex.lock([&pool, state = std::move(state), work = std::move(work),
              deadline = std::move(deadline)](FlowGuard guard) mutable {
    // This runs where the slot came free (here, or inside the release by the previous holder's
    // job): only a look at the clock; the work goes to the pool.
    if (passed(deadline)) return run_late(deadline, guard);
    auto held = std::make_shared<HeldSlot>(HeldSlot{std::move(state), std::move(guard)});
    pool.submit(
        [held = std::move(held), work = std::move(work), deadline = std::move(deadline)]() mutable {
          auto hold = std::move(held);
          if (passed(deadline)) return run_late(deadline, hold->guard);
          work(*hold->guard);
          hold->guard.unlock();
        });
  });
}

void cancel_in_background(AppHandle& app, AppState& state, korvel_sign_core::SigningFlow flow,
                          Clock::time_point deadline) {
  auto ticket = state.cancellations.start();
  auto abandoned = std::make_shared<korvel_sign_core::SigningFlow>(std::move(flow));
  app.network().submit([abandoned = std::move(abandoned), ticket = std::move(ticket), deadline] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) {
      abandoned->limit_time({left, left});
      (void)abandoned->cancel();
    }
  });
}

}  // namespace korvel_signing_agent_lib
