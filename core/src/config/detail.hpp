#pragma once

// Internals of the configuration module, shared by its source files, its tests and its fuzz
// targets.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::config::detail {

// Both files are small by nature (a few origins and module paths): a longer one is refused
// unread, so that a huge file, a sparse one or an endless one such as /proc/self/pagemap cannot
// stall the start.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The deepest nesting of tables, arrays and dotted keys handed to the TOML reader.
inline constexpr std::size_t kMaxNesting = 128;

// Why `text` nests deeper than kMaxNesting, with the place; nothing when it does not. Only the
// keys, brackets and braces outside strings and comments are counted.
std::optional<std::string> too_deeply_nested(std::string_view text);

// Reads the text of agent.toml. The error is the TOML reader's description of the failure.
Result<AgentConfig, std::string> parse_agent_config(std::string_view text) noexcept;

// Reads the text of trusted_origins.toml. The error is the TOML reader's description.
Result<std::vector<std::string>, std::string> parse_trusted_origins(std::string_view text) noexcept;

// The trusted-origins file for `origins`: `origins = [...]`, one element inline, two or more one
// per line. Nothing when an origin is not valid UTF-8.
std::optional<std::string> write_trusted_origins(const std::vector<std::string>& origins);

// `text` as a TOML basic string, quotes included.
std::string toml_basic_string(std::string_view text);

// The value of an environment variable taken as a path, when it is set and valid UTF-8.
std::optional<std::filesystem::path> env_path(const char* name);

// Why a file could not be read as text.
struct ReadFailure {
  bool missing = false;     // the file does not exist (nor can it: a component is not a folder)
  std::string description;  // the operating system's or the reader's description
  bool too_large = false;   // the file holds more than kMaxFileBytes
};

// Reads a whole regular file of at most kMaxFileBytes as UTF-8 text. Anything else (a folder, a
// FIFO, a device) is refused without reading and without waiting for a writer; a longer file is
// refused after reading at most one chunk past the limit (`too_large`).
Result<std::string, ReadFailure> read_text_file(const std::filesystem::path& file);

}  // namespace korvel_sign_core::config::detail
