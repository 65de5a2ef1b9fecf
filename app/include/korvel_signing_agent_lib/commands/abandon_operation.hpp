#pragma once

// Giving an operation up on the user's behalf, and the cancellations that tell the service: the
// command side of the flow slot (flow_slot.hpp), which needs the application's state and its
// thread pools.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "korvel_sign_core/flow.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"
#include "korvel_signing_agent_lib/flow_slot.hpp"

namespace korvel_signing_agent_lib {

// How long a cancellation may take to reach the service once the user (or the closing window)
// gave up the operation. One short HTTPS exchange, well under a second on a working network;
// five seconds leave room for a slow one, and the service's own expiry ends what is not told.
inline constexpr std::chrono::milliseconds kCancelLimit{5000};

// Tells the service that the operation is abandoned (reason "user_cancelled"; nothing is sent
// for a completed or cancelled flow), on the network pool, its request limited to the time left
// until `deadline`. Returns at once; the exit waits for it through AppState::cancellations.
void cancel_in_background(AppHandle& app, AppState& state, korvel_sign_core::SigningFlow flow,
                          Clock::time_point deadline);

// Gives the operation up on the user's behalf; the service hears of it once, whoever asks.
// When an exchange with the service holds the flow (a fetch or a certificate that may have
// stalled) the cancellation goes out beside it, through a connection of its own, and the
// exchange's late result is dropped; otherwise the flow is waited for, parked, and cancelled in
// the background. `open_only`: a flow that has already failed is left alone (else it is told
// again, with the user's reason). The cancellation's request gets the time left until
// `deadline`, or kCancelLimit from its start; a flow that comes only after the deadline is left
// as it is. `then` learns what happened, once, on whatever thread it happened.
enum class Abandoned {
  Beside,     // told beside the exchange that holds the flow
  Cancelled,  // the flow was taken and its cancellation sent in the background
  Nothing,    // nothing to tell: finished, or given up before
  Late,       // the flow came after the deadline, still open: nothing was sent
};
void abandon_operation(AppHandle& app, std::shared_ptr<AppState> state,
                       std::shared_ptr<Operation> operation, bool open_only,
                       std::optional<Clock::time_point> deadline,
                       std::function<void(Abandoned how)> then);

}  // namespace korvel_signing_agent_lib
