#pragma once

// Shared helpers of the shell's build-time generator.

#include <string>
#include <string_view>
#include <vector>

namespace shell_gen {

// Each returns 0 on success, or prints the reason on standard error and returns 1.
int run_embed(const std::vector<std::string>& args);
int run_acl(const std::vector<std::string>& args);

bool read_file(const std::string& path, std::string& out);
// Writes `text` to `path` unless the file already holds exactly that text.
bool write_if_changed(const std::string& path, const std::string& text);
// A C++ string literal for `text` (escaped, ASCII only).
std::string cpp_string(std::string_view text);

}  // namespace shell_gen
