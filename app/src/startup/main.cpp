// korvel-signing-agent: the desktop signing agent.

#include <csignal>

#include "korvel_signing_agent_lib/startup/run.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe (standard error included) fails with an error instead of ending the
  // process; so does a write past the file-size limit, which the log then cuts back out.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return korvel_signing_agent_lib::run(argc, argv);
}
