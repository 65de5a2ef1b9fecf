#pragma once

// Output helpers shared by the files of the logging module.

#include <cstdint>
#include <string_view>
#include <system_error>

namespace korvel_signing_agent_lib::logging::detail {

// Writes every byte of `data` to `fd`, repeating interrupted and partial writes. `accepted`
// counts the bytes written, also when the loop ends with an error.
std::error_code write_fully(int fd, std::string_view data, std::uint64_t& accepted);

// write_fully to standard error.
std::error_code write_stderr(std::string_view data);

}  // namespace korvel_signing_agent_lib::logging::detail
