#pragma once

// The agent's two programs (see programs.h, which the launcher, a C program, shares).

#include "korvel_signing_agent_lib/programs.h"

namespace korvel_signing_agent_lib {

inline constexpr const char* kLauncherProgram = KORVEL_LAUNCHER_PROGRAM;
inline constexpr const char* kWindowProgram = KORVEL_WINDOW_PROGRAM;
inline constexpr const char* kUnansweredVariable = KORVEL_UNANSWERED_VARIABLE;

}  // namespace korvel_signing_agent_lib
