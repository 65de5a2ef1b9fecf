#pragma once

// Restarting the program after an update: the single-instance socket is released, then the
// process is replaced by the (new) executable with the original arguments, less the launch
// links this process has already handled. The new process starts like any other.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvel_shell {

class SingleInstance;

// `args` (program path first) without the launch links of `schemes`. An option of
// `options_with_value` keeps its value, link or not.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args,
                                           const std::vector<std::string>& schemes,
                                           const std::vector<std::string>& options_with_value = {});

// Releases `instance` (when set), then replaces this process with `executable` run with
// restart_arguments(args, schemes, options_with_value); argv[0] stays the original one. Returns
// only when the process could not be replaced, with the reason.
std::string restart_process(std::unique_ptr<SingleInstance> instance,
                            const std::filesystem::path& executable,
                            const std::vector<std::string>& args,
                            const std::vector<std::string>& schemes,
                            const std::vector<std::string>& options_with_value = {});

}  // namespace korvel_shell
