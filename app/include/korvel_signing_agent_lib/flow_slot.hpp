#pragma once

// The open signing operation and the numbers that keep operations apart.
//
// Every launch link is numbered when it reaches the agent, and the operation it opens carries
// that number. The flow commands are bound to the operation they were sent for: the page passes
// the number open_request answered, and a command without one is bound to the latest link that
// had been accepted when the command arrived. A command whose operation is no longer the one in
// the slot touches nothing. So a late answer, a slow listing or a link that lost the race cannot
// act on an operation the user is not looking at.
//
// The slot itself is held only to look at or replace the operation in it. Each operation has a
// lock of its own around its flow, which a flow command holds for its whole work on the flow,
// network exchanges and token work included. So an exchange that stalls holds up its own
// operation only: "Cancelar", a new link and the window's exit give it up beside the exchange.
//
// Cancellations travel outside the slot: the operation is taken out of it, the command answers,
// and the cancellation goes to the service on the network pool within a time bound
// (commands/abandon_operation.hpp), tracked here so that the program's exit can wait for it
// within that same bound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "korvel_sign_core/blocking.hpp"
#include "korvel_sign_core/flow.hpp"
#include "korvel_signing_agent_lib/async_mutex.hpp"
#include "korvel_signing_agent_lib/restart_gate.hpp"

namespace korvel_signing_agent_lib {

using Clock = std::chrono::steady_clock;

// Whether the service still waits for the operation to go on or be cancelled: "created",
// "fetched" or "prepared".
bool still_open(korvel_sign_core::FlowState::Kind kind);

// One signing operation: its number, its flow behind a lock of its own, and what giving it up
// needs while a command holds that lock.
class Operation {
 public:
  // Counted as open by `gate` until end().
  Operation(std::uint64_t number, korvel_sign_core::SigningFlow initial,
            std::shared_ptr<RestartGate> gate);
  ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  const std::uint64_t number;
  // The launch link, for a cancellation sent without the flow.
  const korvel_sign_core::protocol::LaunchRequest launch;
  // Held by one flow command at a time for its whole work; waiting commands are parked.
  AsyncMutex<std::optional<korvel_sign_core::SigningFlow>> flow;

  // Around an exchange with the service by the command that holds the flow: begin answers false
  // when the operation is being given up (the exchange must not start), end whether it was
  // given up meanwhile (the exchange's result is then dropped: the service was told beside it).
  bool begin_exchange();
  bool end_exchange();
  // Whether the operation was given up and its cancellation sent.
  bool abandoned() const;
  // Whether it no longer counts as open: ended, or given up.
  bool over() const;
  // Its flow has left the open states, or it was given up. Idempotent.
  void end();

  // Giving it up, first step: when an exchange is under way the operation is marked given up at
  // once (Beside); else the caller must wait for the flow (Holder), and meanwhile no exchange
  // starts; Already when it was given up before.
  enum class Claim { Beside, Holder, Already };
  Claim claim_beside();
  // With the flow held: marks it given up; false when it already was.
  bool claim();

 private:
  std::shared_ptr<RestartGate> gate_;
  mutable std::mutex mutex_;
  bool exchanging_ = false;
  bool stopping_ = false;
  bool abandoned_ = false;
  bool ended_ = false;
};

// What AppState::flow holds.
struct FlowSlot {
  // The number of the operation in `current` (or that was, until it was taken out); 0 before
  // the first.
  std::uint64_t operation = 0;
  // The number of the latest link that has reached the slot. A link numbered below it arrived
  // earlier and has lost its turn.
  std::uint64_t latest_link = 0;
  std::shared_ptr<Operation> current;
};

// The numbers of the launch links, in the order they arrived.
class OperationNumbers {
 public:
  // A new number for a link that has just arrived; called on the thread where the front end's
  // calls arrive, so the numbers follow the order of arrival.
  std::uint64_t number_link() { return assigned_.fetch_add(1) + 1; }
  // The link numbered `n` opens a flow (its link was accepted).
  void accept(std::uint64_t n) {
    auto seen = accepted_.load();
    while (seen < n && !accepted_.compare_exchange_weak(seen, n)) {
    }
  }
  // The latest accepted link: what a command sent without an operation number is bound to.
  std::uint64_t latest_accepted() const { return accepted_.load(); }

 private:
  std::atomic<std::uint64_t> assigned_{0};
  std::atomic<std::uint64_t> accepted_{0};
};

// The operation a flow command was sent for.
struct Binding {
  std::optional<std::uint64_t> operation;  // the number the front end passed
  std::uint64_t latest_link = 0;           // the latest accepted link when the command arrived

  // Whether the slot still holds that operation.
  bool matches(const FlowSlot& slot) const {
    return operation ? slot.operation == *operation : slot.latest_link == latest_link;
  }
};

// The cancellations on their way to a service.
class PendingCancellations {
 public:
  // Held by one cancellation while it runs; letting it go marks it ended.
  class Ticket {
   public:
    explicit Ticket(PendingCancellations& owner) : owner_(&owner) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { owner_->ended(); }

   private:
    PendingCancellations* owner_;
  };

  std::shared_ptr<Ticket> start();
  // Calls `done` once no cancellation is under way: at once when none is, else on the thread
  // that ends the last one.
  void when_none(std::function<void()> done);

 private:
  void ended();

  std::mutex mutex_;
  std::size_t running_ = 0;
  std::vector<std::function<void()>> waiters_;
};

using HeldFlow = std::optional<korvel_sign_core::SigningFlow>;

// Runs `work` with the operation's flow held: the caller is parked, holding no thread, until
// the flow is free, then `work` runs as a job on `pool` and the flow is let go when it returns
// (or when the pool drops the job unrun). A caller on one of `pool`'s threads that finds the
// flow free runs `work` at once, before the call returns. A flow that `work` leaves outside the
// open states ends the operation. With a deadline, a flow that comes only after it is handed to
// `late` instead, for a look only (on whatever thread let it go), and let go at once.
struct FlowDeadline {
  Clock::time_point at;
  std::function<void(const HeldFlow& flow)> late;
};
void with_operation(std::shared_ptr<Operation> operation, korvel_sign_core::BlockingPool& pool,
                    std::function<void(HeldFlow& flow)> work,
                    std::optional<FlowDeadline> deadline = std::nullopt);

}  // namespace korvel_signing_agent_lib
