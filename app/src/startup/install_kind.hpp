#pragma once

namespace korvel_signing_agent_lib {

// Logs, at start, that a distribution's package installed this agent and that its updates
// come from the package manager; nothing for other installations.
void log_install_kind();

}  // namespace korvel_signing_agent_lib
