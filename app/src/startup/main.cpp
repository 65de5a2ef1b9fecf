// korvel-signing-agent: the desktop signing agent.

#include <csignal>

#include "korvel_signing_agent_lib/startup/run.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe (standard error included) fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return korvel_signing_agent_lib::run(argc, argv);
}
