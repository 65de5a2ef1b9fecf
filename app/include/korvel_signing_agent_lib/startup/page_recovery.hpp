#pragma once

// What the page gets back when the window's web process ended and the shell loaded the page
// again (Shell::set_page_reloaded): the operation it had open, offered once more as its launch
// link.

#include <string>

#include "korvel_sign_core/launch/protocol.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_signing_agent_lib {

// A launch link that names the same request as `launch`.
std::string launch_link_of(const korvel_sign_core::protocol::LaunchRequest& launch);

// Any thread; waits for nothing. The open operation's link (when an operation is still open and no
// link has reached open_request since this call) becomes the pending link, unless another link is
// pending already, and goes to the page as a launch link does. The reloaded page then opens it as
// the same link again, which resumes the operation where the service has it instead of replacing or
// cancelling it.
void reoffer_open_operation(AppHandle& app);

}  // namespace korvel_signing_agent_lib
