#pragma once

// Quoted texts with backslash escapes, as JSON strings and TOML basic strings are written. The
// two formats share every short escape and differ only in how they write the other controls.

#include <string>
#include <string_view>

namespace korvel_sign_core::detail {

enum class QuoteDialect {
  Json,  // the other C0 controls as \u00xx with lower-case digits; DEL as it is
  Toml,  // the other C0 controls and DEL as \uXXXX with upper-case digits
};

// Appends `text` between quotation marks: the quotation mark and the reverse solidus escaped
// with a reverse solidus, backspace, tab, line feed, form feed and carriage return as \b \t \n \f
// \r, the other controls as `dialect` writes them, and every other byte copied as it is.
void append_quoted(std::string& out, std::string_view text, QuoteDialect dialect);

}  // namespace korvel_sign_core::detail
