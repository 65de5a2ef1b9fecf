#pragma once

// The operation left open when the window closes: the user abandoned it, so the signing service
// is told, as it is when the user presses "Cancelar", before the program ends.

#include <chrono>
#include <functional>

#include "korvel_signing_agent_lib/app_state.hpp"
#include "korvel_signing_agent_lib/commands/abandon_operation.hpp"

namespace korvel_signing_agent_lib {

// How long the program may still take to tell the service, counted from the moment the window
// closed: waiting for a flow command that holds the operation, then the cancellation's request,
// and the cancellations already under way ("Cancelar" just before the window closed). The same
// bound as every cancellation's.
inline constexpr std::chrono::milliseconds kExitCancelLimit = kCancelLimit;

// After the window has closed: cancels the operation in the flow slot on the user's behalf
// (reason "user_cancelled", as the cancel command does) when the service still waits for it
// ("created", "fetched" or "prepared"), then empties the slot. An exchange with the service that
// holds the operation (it may have stalled) is not waited for: the cancellation goes out beside
// it. A command that holds it otherwise (a running `sign`) is waited for, parked and holding no
// thread; a `sign` that ends in time leaves a completed flow, which needs nothing. When the
// operation comes free only after `deadline` nothing is sent; the cancellation's request itself
// gets the time left until then. An update's restart that waited for the operation is dropped:
// the program ends, and the installed version starts next time. `done` is called once, on
// whatever thread finishes, after the cancellations under way have ended too, also when nothing
// was to be done or the work was dropped unrun.
void cancel_open_flow_at_exit(AppHandle& app, std::chrono::steady_clock::time_point deadline,
                              std::function<void()> done);

}  // namespace korvel_signing_agent_lib
