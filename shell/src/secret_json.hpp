#pragma once

// A JSON reader for texts that may hold a secret: the arguments of the page's messages (the PIN).
//
// A general parser keeps working buffers of its own (a token buffer grown byte by byte, a copy of
// the token for its error messages) and frees them as they are, leaving pieces of the secret in
// freed memory. This one reads straight from the text: every string is built in the node that
// keeps it, sized once to its longest possible length (the raw text up to its closing quote), so
// that no buffer holding a piece of it is ever reallocated or freed but the node's own, and whoever
// takes the secret out of the node wipes that one. Numbers and literals are converted in place.
//
// It reads RFC 8259 JSON as nlohmann's parser does: any value at the top, blanks around it (and
// a UTF-8 byte-order mark before it), valid UTF-8 in strings, surrogate escapes in pairs; a
// repeated key keeps its last value; integers are unsigned when not negative and become doubles
// past 64 bits; a number past the largest double is refused, one below the smallest reads as zero.
// Unlike it, values nest at most kMaxDepth levels, so that reading never runs out of stack.

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel_shell::secret_json {

inline constexpr int kMaxDepth = 512;

// Reads one whole JSON text into `out`. A text that is not JSON (or nests deeper than kMaxDepth)
// gives false, and `out` is then null, every string read so far wiped before it was freed.
bool read(std::string_view text, nlohmann::json& out);

}  // namespace korvel_shell::secret_json
