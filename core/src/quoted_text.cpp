/*
 * Writes a text as a quoted JSON or TOML string, byte by byte in one pass.
 */
#include "quoted_text.hpp"

namespace korvel_sign_core::detail {

void append_quoted(std::string& out, std::string_view text, QuoteDialect dialect) {
  const bool toml = dialect == QuoteDialect::Toml;
  const char* const hex = toml ? "0123456789ABCDEF" : "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, the bytes of a UTF-8 sequence would be negative and pass for controls
    // below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || (toml && c == 0x7F)) {
          out += "\\u00";
          // One digit per half byte: 0x1F ends as 1f in JSON and 1F in TOML.
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace korvel_sign_core::detail
