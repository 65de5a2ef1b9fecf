/*
 * Checks two ways of reading JSON text: parse builds a value, while check decides only whether the
 * text is well-formed. A conformance corpus on disk is judged by the first letter of each file
 * name, a table of small inputs pins exact fault messages and positions, and the remaining tests
 * cover number kinds, nesting depth, number naming and large inputs. Both functions must agree
 * except where a text is well-formed but its value cannot be held. That gap is recorded twice, as
 * the difference between the two sets of file names and as a flag in the fault table, so a change
 * of policy touches both.
 */
#include "korvel_sign_core/service/json_reader.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using korvel_sign_core::json::check;
using korvel_sign_core::json::describe_number;
using korvel_sign_core::json::Number;
using korvel_sign_core::json::parse;

// Binary mode keeps line endings and odd bytes as they are on disk, which matters for a corpus
// that turns on exact bytes. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The implementation-defined cases that are read as values; every other i_ case is refused.
// Numbers beyond the range of a double are refused, numbers that underflow read as zero, integers
// beyond 64 bits read as doubles; lone surrogates, invalid UTF-8, byte-order marks and UTF-16
// are refused, and so is nesting past 127 levels.
const std::set<std::string> kAcceptedImplementationDefined = {
    "i_number_double_huge_neg_exp.json",   "i_number_real_underflow.json",
    "i_number_too_big_neg_int.json",       "i_number_too_big_pos_int.json",
    "i_number_very_big_negative_int.json",
};

// Checking without reading also accepts what is well-formed but cannot be held: numbers beyond the
// range of a double and lone or misordered surrogate escapes.
const std::set<std::string> kCheckedImplementationDefined = {
    "i_number_double_huge_neg_exp.json",
    "i_number_huge_exp.json",
    "i_number_neg_int_huge_exp.json",
    "i_number_pos_double_huge_exp.json",
    "i_number_real_neg_overflow.json",
    "i_number_real_pos_overflow.json",
    "i_number_real_underflow.json",
    "i_number_too_big_neg_int.json",
    "i_number_too_big_pos_int.json",
    "i_number_very_big_negative_int.json",
    "i_object_key_lone_2nd_surrogate.json",
    "i_string_1st_surrogate_but_2nd_missing.json",
    "i_string_1st_valid_surrogate_2nd_invalid.json",
    "i_string_incomplete_surrogate_and_escape_valid.json",
    "i_string_incomplete_surrogate_pair.json",
    "i_string_incomplete_surrogates_escape_valid.json",
    "i_string_invalid_lonely_surrogate.json",
    "i_string_invalid_surrogate.json",
    "i_string_inverted_surrogates_U+1D11E.json",
    "i_string_lone_second_surrogate.json",
};

// Files starting with y must be accepted and those starting with n refused, by both functions. For
// i files the two sets decide, and absence from a set means refusal, so a new i file that the
// reader accepts fails here until its name is added.
TEST(JsonReaderSuite, AcceptsValidRefusesInvalidAndDecidesTheRest) {
  const fs::path dir =
      fs::path(KORVEL_SOURCE_DIR) / "third_party" / "jsontestsuite" / "test_parsing";
  // Stops before the loop below, since directory_iterator throws on a path that does not exist.
  ASSERT_TRUE(fs::is_directory(dir)) << "JSONTestSuite is missing: " << dir;

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  // Directory order is unspecified; sorting keeps the printed verdicts in the same order from run
  // to run.
  std::sort(files.begin(), files.end());

  int counted = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    if (file.extension() != ".json" || name.size() < 2 || name[1] != '_') continue;
    const std::string text = read_file(file);
    const auto result = parse(text);
    const auto checked = check(text);
    ++counted;
    switch (name[0]) {
      case 'y':
        // Googletest evaluates the streamed text only when the expectation fails, so error() is
        // not called on a result that holds a value.
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        EXPECT_TRUE(checked.has_value()) << name << ": " << checked.error();
        break;
      case 'n':
        EXPECT_FALSE(result.has_value()) << name << " was accepted";
        EXPECT_FALSE(checked.has_value()) << name << " was accepted as well-formed";
        break;
      case 'i': {
        const bool expected = kAcceptedImplementationDefined.count(name) > 0;
        EXPECT_EQ(result.has_value(), expected) << name;
        EXPECT_EQ(checked.has_value(), kCheckedImplementationDefined.count(name) > 0) << name;
        // The log shows the verdict of parse with its reason, as the expectations alone would not
        // tell why an i file was refused.
        std::cout << "  " << name << ": "
                  << (result ? "accepted" : "refused (" + result.error() + ")") << "\n";
        break;
      }
      default:
        break;
    }
  }
  // A directory that exists but holds few or no cases would otherwise pass with nothing tested.
  EXPECT_GT(counted, 300);
}

// The fault is the whole message, position included. Lines count from 1, and the column is the
// number of bytes of the current line read up to the stopping point, so it is 0 for empty input
// and right after a newline.
struct FaultCase {
  const char* input;
  const char* fault;
  // A fault of reading the value only: checking finds the input well-formed.
  bool well_formed = false;
};

class JsonReaderFaults : public ::testing::TestWithParam<FaultCase> {};

// For text that is not well-formed both functions must give the same message at the same position.
// With well_formed set, check must accept what parse has just refused.
TEST_P(JsonReaderFaults, NamesTheFaultAndWhereTheReaderStopped) {
  const auto result = parse(GetParam().input);
  ASSERT_FALSE(result.has_value()) << GetParam().input;
  EXPECT_EQ(result.error(), GetParam().fault);

  const auto checked = check(GetParam().input);
  if (GetParam().well_formed) {
    EXPECT_TRUE(checked.has_value()) << GetParam().input << ": " << checked.error();
  } else {
    ASSERT_FALSE(checked.has_value()) << GetParam().input;
    EXPECT_EQ(checked.error(), GetParam().fault);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonReaderFaults,
    ::testing::Values(
        FaultCase{"", "EOF while parsing a value at line 1 column 0"},
        FaultCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        FaultCase{"[1,]", "trailing comma at line 1 column 4"},
        FaultCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        FaultCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        FaultCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        FaultCase{"{1:1}", "key must be a string at line 1 column 2"},
        FaultCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        FaultCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        FaultCase{"[1", "EOF while parsing a list at line 1 column 2"},
        FaultCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        FaultCase{"[01]", "invalid number at line 1 column 3"},
        FaultCase{"[-]", "invalid number at line 1 column 3"},
        FaultCase{"[1.]", "invalid number at line 1 column 4"},
        FaultCase{"[1e+]", "invalid number at line 1 column 5"},
        FaultCase{"[1e400]", "number out of range at line 1 column 6", true},
        FaultCase{"[-1e400, 1]", "number out of range at line 1 column 7", true},
        FaultCase{"[tru]", "expected ident at line 1 column 5"},
        FaultCase{"nul", "EOF while parsing a value at line 1 column 3"},
        FaultCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        FaultCase{"\"a\x01\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                  "column 3"},
        FaultCase{"\"a\nb\"",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                  "column 0"},
        FaultCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        FaultCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        FaultCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        FaultCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7", true},
        FaultCase{"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8", true},
        FaultCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9", true},
        FaultCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13",
                  true},
        FaultCase{"{\"\\uD800\":1}", "unexpected end of hex escape at line 1 column 9", true},
        FaultCase{"[\"\\uD800\\u12G4\"]", "invalid escape at line 1 column 14"},
        FaultCase{"\"a\xC3(\"", "invalid unicode code point at line 1 column 5"},
        FaultCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        FaultCase{"{} x", "trailing characters at line 1 column 4"},
        FaultCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"}));

TEST(JsonReader, ReadsEveryKindOfValue) {
  const auto v = parse(
      " {\"s\":\"a\\u00e9\\ud83d\\ude00\\n\\/\",\"n\":[0,-1,1.5,18446744073709551615,"
      "-9223372036854775808],\"t\":true,\"f\":false,\"z\":null,\"o\":{}} \r\n\t");
  ASSERT_TRUE(v.has_value()) << v.error();
  // The two escapes d83d and de00 are one surrogate pair and must join into a single four-byte
  // character, F0 9F 98 80, not two three-byte ones.
  EXPECT_EQ((*v)["s"], "a\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_TRUE((*v)["n"][3].is_number_unsigned());
  // This is 2^64 - 1, the largest unsigned 64-bit value. Read through a double it would round to
  // 2^64.
  EXPECT_EQ((*v)["n"][3].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE((*v)["n"][4].is_number_integer());
  EXPECT_EQ((*v)["n"][4].get<std::int64_t>(), INT64_MIN);
  EXPECT_DOUBLE_EQ((*v)["n"][2].get<double>(), 1.5);
  EXPECT_EQ((*v)["t"], true);
  EXPECT_TRUE((*v)["z"].is_null());
  EXPECT_TRUE((*v)["o"].is_object());

  for (const char* scalar : {"null", "true", "0", "-0.5e-3", "\"x\"", "[]", "{}"}) {
    EXPECT_TRUE(parse(scalar).has_value()) << scalar;
  }
  // Past 64 bits an integer is a double; -0 is a double too.
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse("-9223372036854775809")->is_number_float());
  // An integer zero has no sign, so a double is what keeps the minus.
  EXPECT_TRUE(parse("-0")->is_number_float());
  EXPECT_EQ(parse("1e-400")->get<double>(), 0.0);
}

// The limit counts open levels, and the fault lies on the bracket that goes past it: the 128th,
// hence column 128.
TEST(JsonReader, NestsAtMost127Levels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse(deep).error(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays share one count, so an object inside 127 arrays is the 128th level.
  EXPECT_EQ(parse(std::string(127, '[') + "{\"a\":1}" + std::string(127, ']')).error(),
            "recursion limit exceeded at line 1 column 128");
  // A flood of brackets stops at the limit instead of exhausting the stack.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error(),
            "recursion limit exceeded at line 1 column 128");
}

// The kind selects which of the three number fields is named; the others are left at zero here.
TEST(JsonReader, NamesNumbersLikeTheirShortestForm) {
  const auto f = [](double v) { return describe_number(Number{Number::Kind::Float, 0, 0, v}); };
  EXPECT_EQ(f(2.5), "floating point `2.5`");
  EXPECT_EQ(f(1e20), "floating point `1e20`");
  EXPECT_EQ(f(1.5e-7), "floating point `1.5e-7`");
  EXPECT_EQ(f(0.0001), "floating point `0.0001`");
  EXPECT_EQ(f(-0.0), "floating point `-0.0`");
  // Whole floats keep a `.0` to tell them from integers. Between 1e15 and 1e16 the form changes
  // from written-out digits to an exponent.
  EXPECT_EQ(f(1e15), "floating point `1000000000000000.0`");
  EXPECT_EQ(f(1e16), "floating point `1e16`");
  EXPECT_EQ(describe_number(Number{Number::Kind::Signed, 0, -1, 0.0}), "integer `-1`");
  EXPECT_EQ(describe_number(Number{Number::Kind::Unsigned, 7, 0, 0.0}), "integer `7`");
}

// Bodies are the service's to choose; reading must stay linear in their size.
TEST(JsonReader, LargeBodies) {
  std::string many = "[";
  for (int i = 0; i < 20'000; ++i) many += "{\"k\":\"v\",\"n\":[1,2.5,null]},";
  // Overwrites the comma left by the last element, which would otherwise be a trailing comma.
  many.back() = ']';
  std::string long_text = "\"";
  long_text.append(10'000'000, 'a');
  long_text += '"';
  std::string many_lines(500'000, '\n');
  many_lines += "x";

  EXPECT_TRUE(parse(many).has_value());
  EXPECT_TRUE(parse(long_text).has_value());
  EXPECT_EQ(parse(many_lines).error(), "expected value at line 500001 column 1");
}

}  // namespace
