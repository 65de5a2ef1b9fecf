#pragma once

// The context of the shell's demo program: the application's page, window and policy, under an
// identifier of its own so that it never meets a running agent.

#include "korvel_shell/context.hpp"

namespace korvel_shell_demo {

korvel_shell::EmbeddedFileTable embedded_files();  // generated
korvel_shell::AccessControl access_control();      // generated

inline constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'none'";

// The policy of the tests of the bridge's frame check, which need frames to load.
inline constexpr const char* kPolicyWithFrames =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'; frame-src 'self'";

korvel_shell::Context demo_context(bool frames_allowed = false);

}  // namespace korvel_shell_demo
