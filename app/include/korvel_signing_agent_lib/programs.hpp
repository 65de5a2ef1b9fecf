#pragma once

// The agent's two programs. A launch link starts the launcher; while an agent runs, the launcher
// hands the link over and ends without loading the window's libraries. Otherwise it becomes the
// window program (the agent itself) by executing it in the same process.

namespace korvel_signing_agent_lib {

// The launcher, relative to the installation folder (what a restart after an update starts).
inline constexpr const char* kLauncherProgram = "bin/korvel-signing-agent";
// The window program, relative to the launcher's folder.
inline constexpr const char* kWindowProgram = "../libexec/korvel-signing-agent-window";
// Set by the launcher for the window program when the running agent did not take the hand-over
// in time: the reason. The window program then reports it and ends, as a start that met an
// agent which does not answer.
inline constexpr const char* kUnansweredVariable = "KORVEL_HANDOVER_UNANSWERED";

}  // namespace korvel_signing_agent_lib
