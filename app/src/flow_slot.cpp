#include "korvel_signing_agent_lib/flow_slot.hpp"

#include <utility>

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

// The work on the held flow; a flow it leaves outside the open states ends the operation.
void run_held(Operation& operation, FlowGuard& guard,
              const std::function<void(HeldFlow& flow)>& work) {
  work(*guard);
  if (!open(*guard)) operation.end();
  guard.unlock();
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
  // Already on the pool, with the flow free: the work runs here and now, which spares it a
  // hand-over to another of the pool's threads.
  if (pool.runs_here()) {
    if (auto guard = mutex.try_lock()) {
      if (passed(deadline)) return run_late(deadline, *guard);
      return run_held(*operation, *guard, work);
    }
  }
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
          run_held(*hold->operation, hold->guard, work);
        });
  });
}

}  // namespace korvel_signing_agent_lib
