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
// Cancellations travel outside the slot: the operation is taken out of it, the command answers,
// and the cancellation goes to the service on the network pool within a time bound, tracked
// here so that the program's exit can wait for it within that same bound.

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

namespace korvel_signing_agent_lib {

class AppHandle;
struct AppState;

using Clock = std::chrono::steady_clock;

// How long a cancellation may take to reach the service once the user (or the closing window)
// gave up the operation. One short HTTPS exchange, well under a second on a working network;
// five seconds leave room for a slow one, and the service's own expiry ends what is not told.
inline constexpr std::chrono::milliseconds kCancelLimit{5000};

// What AppState::flow holds.
struct FlowSlot {
  // The number of the operation whose flow is in `flow` (or was, until it was taken out); 0
  // before the first.
  std::uint64_t operation = 0;
  // The number of the latest link that has reached the slot. A link numbered below it arrived
  // earlier and has lost its turn.
  std::uint64_t latest_link = 0;
  std::optional<korvel_sign_core::SigningFlow> flow;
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

// Runs `work` with the flow slot held: the caller is parked, holding no thread, until the slot
// is free, then `work` runs as a job on `pool` and the slot is let go when it returns (or when
// the pool drops the job unrun). With a deadline, a slot that comes only after it is handed to
// `late` instead, for a look only (on whatever thread let the slot go), and let go at once.
struct SlotDeadline {
  Clock::time_point at;
  std::function<void(const FlowSlot& slot)> late;
};
void with_slot(std::shared_ptr<AppState> state, korvel_sign_core::BlockingPool& pool,
               std::function<void(FlowSlot& slot)> work,
               std::optional<SlotDeadline> deadline = std::nullopt);

// Tells the service that the operation is abandoned (reason "user_cancelled"; nothing is sent
// for a completed or cancelled flow), on the network pool, its request limited to the time left
// until `deadline`. Returns at once; the exit waits for it through AppState::cancellations.
void cancel_in_background(AppHandle& app, AppState& state, korvel_sign_core::SigningFlow flow,
                          Clock::time_point deadline);

}  // namespace korvel_signing_agent_lib
