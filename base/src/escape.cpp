/*
 * Appends text to the caller's string with its special characters escaped in the chosen style.
 * Runs of plain ASCII are copied whole, and what is left goes one character at a time: as a short
 * escape if the style has one, else as a long one if the style demands it, else as the original
 * bytes. Line is the one style without quotes around the text.
 */
#include "korvel_base/escape.hpp"

#include "korvel_base/utf8.hpp"

namespace korvel_base::escape {

namespace {

bool invisible_format(char32_t c) {
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

bool quoted(Style style) {
  return style != Style::Line;
}

// These styles judge whole code points, so their text must be decoded from UTF-8; the others look
// at single bytes.
bool decoded(Style style) {
  return style == Style::DebugVisible || style == Style::Line;
}

// The short escape of `c` in `style`, or nothing.
std::string_view short_escape(char32_t c, Style style) {
  const bool json = style == Style::Json || style == Style::Toml;
  const bool debug = style == Style::Debug || style == Style::DebugVisible;
  switch (c) {
    case '"':
      return quoted(style) ? "\\\"" : "";
    case '\\':
      return quoted(style) ? "\\\\" : "";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\b':
      return json ? "\\b" : "";
    case '\f':
      return json ? "\\f" : "";
    case 0:
      return debug ? "\\0" : "";
    default:
      return "";
  }
}

bool escaped(char32_t c, Style style) {
  const bool c1 = c >= 0x7F && c <= 0x9F;
  switch (style) {
    case Style::Json:
      // DEL stays as it is here, unlike in the other styles, since JSON allows it.
      return c < 0x20;
    case Style::Toml:
    case Style::Debug:
      return c < 0x20 || c == 0x7F;
    case Style::DebugVisible:
      return c < 0x20 || c1 || invisible_format(c);
    case Style::Line:
      return c < 0x20 || c1 || c == 0x2028 || c == 0x2029;
  }
  return false;
}

void append_hex(std::string& out, char32_t c, std::size_t digits, bool upper) {
  const char* const hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (digits == 0) {
    // Zero digits asks for as few as the value needs: 0x200B shifts to 0x200, 0x20 and 0x2, which
    // counts three, and the last digit makes four.
    for (char32_t rest = c >> 4; rest != 0; rest >>= 4) ++digits;
    ++digits;
  }
  for (std::size_t k = digits; k-- > 0;) out.push_back(hex[(c >> (4 * k)) & 0xF]);
}

void append_long_escape(std::string& out, char32_t c, Style style) {
  switch (style) {
    case Style::Json:
    case Style::Toml:
      // Two more digits are enough, as neither style escapes anything above 0x7F.
      out += "\\u00";
      append_hex(out, c, 2, style == Style::Toml);
      return;
    case Style::Line:
      // The short hexadecimal form holds two digits: 0x85 fits, while 0x2028 takes the braced form
      // below.
      if (c <= 0xFF) {
        out += "\\x";
        append_hex(out, c, 2, false);
        return;
      }
      break;
    case Style::Debug:
    case Style::DebugVisible:
      break;
  }
  out += "\\u{";
  append_hex(out, c, 0, false);
  out.push_back('}');
}

}  // namespace

void append(std::string& out, std::string_view text, Style style) {
  out.reserve(out.size() + text.size() + 2);
  if (quoted(style)) out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII other than the quote and the backslash is written as it is in every
    // style: a run of it goes out in one piece.
    std::size_t end = i;
    while (end < text.size() && plain_ascii(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) {
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    // Styles that do not decode take one byte as one character. They escape no byte from 0x80 up,
    // so a multi-byte sequence comes out unchanged, even an ill-formed one.
    utf8::Step step{static_cast<unsigned char>(text[i]), 1, true};
    if (decoded(style)) step = utf8::decode_step(text.substr(i));
    const char32_t c = step.value;
    if (!step.valid) {
      utf8::append(out, 0xFFFD);
    } else if (const std::string_view short_form = short_escape(c, style); !short_form.empty()) {
      out += short_form;
    } else if (escaped(c, style)) {
      append_long_escape(out, c, style);
    } else {
      out.append(text.substr(i, step.length));
    }
    // An invalid step is still at least one byte long, so the loop moves on.
    i += step.length;
  }
  if (quoted(style)) out.push_back('"');
}

}  // namespace korvel_base::escape
