#include <gtest/gtest.h>

#include <string>

#include "korvel_base/escape.hpp"

namespace korvel_base::escape {
namespace {

// One text through every style: the short escapes each style has, the controls it writes long
// (and in which case), DEL, a C1 control, an invisible formatting character, a line separator
// and an ill-formed byte.
TEST(TextEscape, EachStyleWritesItsOwnEscapes) {
  const std::string text =
      std::string("q\"b\\ \b\f\t\n\r") + '\0' + "\x1b\x7f\xc2\x85\xe2\x80\x8b\xe2\x80\xa8\xff";
  const struct {
    Style style;
    std::string expected;
  } cases[] = {
      {Style::Json,
       "\"q\\\"b\\\\ \\b\\f\\t\\n\\r\\u0000\\u001b\x7f\xc2\x85\xe2\x80\x8b\xe2\x80\xa8\xff\""},
      {Style::Toml,
       "\"q\\\"b\\\\ \\b\\f\\t\\n\\r\\u0000\\u001B\\u007F\xc2\x85\xe2\x80\x8b\xe2\x80\xa8\xff\""},
      {Style::Debug,
       "\"q\\\"b\\\\ \\u{8}\\u{c}\\t\\n\\r\\0\\u{1b}\\u{7f}\xc2\x85\xe2\x80\x8b\xe2\x80\xa8\xff\""},
      {Style::DebugVisible,
       "\"q\\\"b\\\\ "
       "\\u{8}\\u{c}\\t\\n\\r\\0\\u{1b}\\u{7f}\\u{85}\\u{200b}\\u{2028}\xef\xbf\xbd\""},
      {Style::Line,
       "q\"b\\ \\x08\\x0c\\t\\n\\r\\x00\\x1b\\x7f\\x85\xe2\x80\x8b\\u{2028}\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.style));
    std::string out = "<";
    append(out, text, c.style);
    EXPECT_EQ(out, "<" + c.expected);
  }
}

}  // namespace
}  // namespace korvel_base::escape
