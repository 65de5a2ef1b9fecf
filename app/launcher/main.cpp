// korvel-signing-agent: the program a launch link starts.
//
// A start while the agent runs has one job: hand its arguments to the running agent. It does
// that from this small program, before any of the window's libraries (GTK, WebKitGTK and the
// ~150 libraries below them) are loaded, so the link reaches the window in a few milliseconds.
// When no agent takes the hand-over, this process becomes the agent by executing the window
// program, which then starts (or finds a running agent) on its own.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvel_shell/single_instance.hpp"
#include "korvel_signing_agent_lib/programs.hpp"

namespace {

// The window program: beside the launcher as installed (and as built).
std::string window_program() {
  std::string self(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= self.size()) return {};
  self.resize(static_cast<std::size_t>(n));
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + korvel_signing_agent_lib::kWindowProgram;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed socket fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  using korvel_shell::SingleInstance;
  const korvel_shell::SecondStart self{{argv, argv + argc}, korvel_shell::current_folder()};
  const auto handed = SingleInstance::hand_over(KORVEL_APP_IDENTIFIER, self);
  if (handed.outcome == SingleInstance::HandOver::Taken) return 0;
  if (handed.outcome == SingleInstance::HandOver::Unanswered) {
    ::setenv(korvel_signing_agent_lib::kUnansweredVariable, handed.error.c_str(), 1);
  } else {
    // Not from the user: a stale value must not make the window program stop.
    ::unsetenv(korvel_signing_agent_lib::kUnansweredVariable);
  }

  const std::string program = window_program();
  if (!program.empty()) ::execv(program.c_str(), argv);
  std::fprintf(stderr, "não foi possível iniciar o Korvel Signing Agent (%s): %s\n",
               program.empty() ? "/proc/self/exe" : program.c_str(), std::strerror(errno));
  return 101;
}
