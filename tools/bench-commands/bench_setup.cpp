/*
 * Prepares a benchmark process: its environment and folders, its standard error and its thread
 * pools.
 */
#include "bench_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

namespace korvel_bench {

// Members are built in the header's order, so both folders exist before the variables that name
// them.
AgentSurroundings::AgentSurroundings(const korvel_test::TokenFixture& token)
    : home_("korvel-bench-home"),
      logs_("korvel-bench-logs"),
      softhsm_("SOFTHSM2_CONF", token.softhsm2_conf()),
      home_env_("HOME", home_.path().string()),
      config_env_("KORVEL_AGENT_CONFIG", std::nullopt),
      log_dir_("KORVEL_AGENT_LOG_DIR", logs_.path().string()) {}

std::FILE* quiet_stderr() {
  // Duplicated before descriptor 2 is redirected, or the original stream would be lost.
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0) return stdout;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  std::FILE* out = ::fdopen(saved, "w");
  return out != nullptr ? out : stdout;
}

std::unique_ptr<korvel_test::PooledApp> shell_pools(
    std::shared_ptr<korvel_signing_agent_lib::AppState> state) {
  // hardware_concurrency() may answer 0; the maximum then gives 2.
  return std::make_unique<korvel_test::PooledApp>(
      std::move(state), std::max(2u, std::thread::hardware_concurrency()), 4);
}

}  // namespace korvel_bench
