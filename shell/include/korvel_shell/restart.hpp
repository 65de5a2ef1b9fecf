#pragma once

// Restarting the program after an update: the process is replaced by the (new) executable with
// the original arguments, less the launch links this process has already handled. The new
// process starts like any other and takes the single-instance socket, which this process stops
// serving but keeps until the replacement has happened: a restart that fails leaves the program
// running as the single instance it was.

#include <filesystem>
#include <string>
#include <vector>

namespace korvel_shell {

class SingleInstance;

// `args` (program path first) without the launch links of `schemes`. An option of
// `options_with_value` keeps its value, link or not.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args,
                                           const std::vector<std::string>& schemes,
                                           const std::vector<std::string>& options_with_value = {});

// Pauses `instance` (when set), then replaces this process with `executable` run with
// restart_arguments(args, schemes, options_with_value); argv[0] stays the original one. Returns
// only when the process could not be replaced, with the reason, after resuming `instance`.
std::string restart_process(SingleInstance* instance, const std::filesystem::path& executable,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& schemes,
                            const std::vector<std::string>& options_with_value = {});

}  // namespace korvel_shell
