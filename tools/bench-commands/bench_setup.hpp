#pragma once

// What the command benchmarks set up around the agent before it starts: its surroundings (a
// throw-away home and log folder, the token's SoftHSM2 configuration, no configuration file named
// through the environment), standard error silenced for the agent's log copy, and the pools the
// shell runs the dispatcher on.

#include <cstdio>
#include <memory>

#include "korvel_signing_agent_lib/app_state.hpp"
#include "scoped_env.hpp"
#include "support/pooled_app.hpp"
#include "token_fixture.hpp"

namespace korvel_bench {

// Holds the environment of one benchmark run and puts it back at the end.
class AgentSurroundings {
 public:
  explicit AgentSurroundings(const korvel_test::TokenFixture& token);

 private:
  korvel_sign_core::testing::TempDir home_;
  korvel_sign_core::testing::TempDir logs_;
  korvel_sign_core::testing::ScopedEnv softhsm_;
  korvel_sign_core::testing::ScopedEnv home_env_;
  korvel_sign_core::testing::ScopedEnv config_env_;
  korvel_sign_core::testing::ScopedEnv log_dir_;
};

// Sends standard error (the agent's copy of its log lines) to /dev/null and answers the stream
// that reaches the saved one, for the benchmark's own messages; standard output when it cannot.
std::FILE* quiet_stderr();

// The dispatcher on pools as the shell's: a worker pool of one thread per processor (at least
// two) and a blocking pool of four.
std::unique_ptr<korvel_test::PooledApp> shell_pools(
    std::shared_ptr<korvel_signing_agent_lib::AppState> state);

}  // namespace korvel_bench
