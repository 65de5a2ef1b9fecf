#pragma once

// Program start-up: logging, the command line and the development settings, the configuration,
// the PKCS#11 modules, the application state, the shell and its context, then the shell's event
// loop.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_shell/shell.hpp"

namespace korvel_signing_agent_lib {

// The command-line options of development.
inline constexpr std::string_view kDevOption = "--dev";
inline constexpr std::string_view kRequestUrlOption = "--request-url";

// What the command line and the environment say about development.
struct DevSettings {
  bool dev = false;                        // "--dev", or KORVEL_AGENT_DEV=1
  std::optional<std::string> request_url;  // after "--request-url", or KORVEL_DEV_REQUEST
  friend bool operator==(const DevSettings&, const DevSettings&) = default;
};

// Looks up an environment variable: its bytes, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's arguments (program path first) as text: bytes that are not UTF-8 are read with
// U+FFFD in their place, so such an argument is never "--dev" or "--request-url".
std::vector<std::string> read_arguments(int argc, const char* const* argv);

// The development flag and launch link from the arguments (program path first, and searched
// like every other argument) and the environment.
DevSettings read_dev_settings(const std::vector<std::string>& args, const EnvLookup& env);

// Hands one record of GLib's log (GTK, GLib, WebKitGTK) to the process's log subscriber, with
// its log domain as the target.
void forward_shell_log(const korvel_shell::LogRecord& record);

// Starts the agent and runs it until its window closes. Returns the process's exit status: 0
// when another instance took over the start; 101 when start-up failed, also when another
// instance runs but did not take over the start in time. Once the agent has run, it does not
// return: the process ends (status 0) when the window has closed and the exit step has ended or
// had its time, whatever its other threads are doing.
int run(int argc, char** argv);

}  // namespace korvel_signing_agent_lib
