// Domain to ASCII through the URL parser: our own UTS #46 processing on the generated Unicode
// tables, checked on hand-picked hosts and, when the folder has them, on the web-platform-tests
// IDNA data (toascii.json, IdnaTestV2.json).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvel_sign_core/url/url.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::url {
namespace {

struct HostCase {
  std::string_view domain;
  std::optional<std::string_view> host;  // nothing: the URL must fail to parse
};

void expect_hosts(std::span<const HostCase> cases) {
  for (const auto& c : cases) {
    const std::string input = "https://" + std::string(c.domain) + "/x";
    const auto url = Url::parse(input);
    if (!c.host) {
      EXPECT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    } else if (!url) {
      ADD_FAILURE() << input << ": " << url.error();
    } else {
      EXPECT_EQ(url->host(), c.host) << input;
    }
  }
}

TEST(UrlIdnaTest, CurrentMappingTable) {
  const HostCase cases[] = {
      // Capital sharp s maps to sharp s, which nontransitional processing keeps.
      {"fa\u1E9E.de", "xn--fa-hia.de"},
      {"FA\u1E9E.DE", "xn--fa-hia.de"},
      // Mapped or ignored since older tables.
      {"\u04C0", "xn--s5a"},              // CYRILLIC LETTER PALOCHKA -> U+04CF
      {"\u2132x", "xn--x-5yn"},           // TURNED CAPITAL F -> U+214E
      {"\u2183x", "xn--x-81n"},           // ROMAN NUMERAL REVERSED ONE HUNDRED -> U+2184
      {"a\u180Eb", "ab"},                 // MONGOLIAN VOWEL SEPARATOR: ignored
      {"a\u206Bb", "ab"},                 // ACTIVATE SYMMETRIC SWAPPING: ignored
      {"\uF900", "xn--oh3a"},             // CJK compatibility ideograph -> U+8C48
      {"\U0002F800", "xn--viq"},          // supplement -> U+4E3D
      {"\u2F00", "xn--4gq"},              // KANGXI RADICAL ONE -> U+4E00
      {"a\u00ADb.\u00E9", "ab.xn--9ca"},  // soft hyphen: ignored
      {"\u00AD", std::nullopt},           // maps to nothing: empty host
      {"\uFF21\u00E9", "xn--a-bga"},      // full-width A
      {"\u00E9\u3002x\uFF0Ey\uFF61", "xn--9ca.x.y."},  // the other full stops
      // Disallowed code points.
      {"a\uFFFDb", std::nullopt},
      {"a\u2488b", std::nullopt},  // DIGIT ONE FULL STOP
      // Mapped to a forbidden domain code point, refused after the mapping.
      {"a\uFF1Cb", std::nullopt},  // FULLWIDTH LESS-THAN SIGN -> "<"
      {"a\uFF05b", std::nullopt},  // FULLWIDTH PERCENT SIGN -> "%"
  };
  expect_hosts(cases);
}

TEST(UrlIdnaTest, NoHyphenOrLengthRulesOnNonAsciiLabels) {
  const std::string long_label = "\u00E4" + std::string(70, 'a');
  const std::string long_host = "xn--" + std::string(70, 'a') + "-41f";
  const HostCase cases[] = {
      {"-\u2020", "xn----xhn"},         {"a\u2020--", "xn--a---kp0a"},
      {"ab--c\u00E9", "xn--ab--c-fsa"}, {"-\u00E9-.x", "xn-----bja.x"},
      {long_label, long_host},
  };
  expect_hosts(cases);
}

TEST(UrlIdnaTest, SymbolsMixedWithBidiTextDeviationsAndJoiners) {
  const HostCase cases[] = {
      {"\u05D0\u2603\u05D0", "xn--4dba248v"},            // RTL label, symbol inside
      {"\u05D0\u2603", std::nullopt},                    // an RTL label must not end in a symbol
      {"\u2603\u05D0", std::nullopt},                    // nor start with one
      {"\u00DF\u2603", "xn--zca031q"},                   // sharp s stays (nontransitional)
      {"\u03C2\u2603", "xn--3xa256o"},                   // final sigma stays
      {"\u0915\u094D\u200D\u2603", "xn--11b6iy14eoof"},  // ZWJ after a virama
      {"\u0915\u094D\u200Cx", "xn--x-tud2ow90g"},        // ZWNJ after a virama
      {"\u0628\u200C\u0628\u2603\u0628", "xn--ngbaa426xgig"},  // ZWNJ between joining letters
      {"a\u200Db", std::nullopt},                              // ZWJ without a virama
      {"a\u200Cb", std::nullopt},                              // ZWNJ out of context
      {"\u0628\u200C\u2603", std::nullopt},                    // ZWNJ before a non-joining symbol
      // In a bidi domain name every label follows the bidi rule.
      {"\u05D0.1a", std::nullopt},           // "1a" starts with a digit
      {"a1.\u05D0", "a1.xn--4db"},           // an LTR label may end in a digit
      {"\u0627\u0661\u06F1", std::nullopt},  // Arabic-Indic and extended digits mixed
      {"\u0627\u0031\u0661", std::nullopt},  // European and Arabic digits mixed
      {"\u00E0\u05D0", std::nullopt},        // LTR and RTL in one label
      {"\u0301a", std::nullopt},             // a label must not start with a combining mark
  };
  expect_hosts(cases);
}

TEST(UrlIdnaTest, NormalisationFormC) {
  const HostCase cases[] = {
      {"e\u0301", "xn--9ca"},              // composed
      {"a\u0307\u0323", "xn--rsa542l"},    // reordered, then composed as far as it goes
      {"\u1100\u1161\u11A8", "xn--p39a"},  // Hangul jamo compose arithmetically
      {"\uAC00\u11A8", "xn--p39a"},        // LV syllable + T
      {"\u212B", "xn--5ca"},               // ANGSTROM SIGN -> U+00E5
      {"\uFB2A", "xn--pdb3f"},             // excluded from composition: stays decomposed
      {"xn--e-xbb.\u00E9", std::nullopt},  // A-label whose Unicode form is not NFC
      {"xn--e-ufa.\u00E9", "xn--e-ufa.xn--9ca"},
      {"xn--lsa.\u00E9", std::nullopt},  // A-label starting with a combining mark
  };
  expect_hosts(cases);
}

TEST(UrlIdnaTest, ALabelsInNonAsciiDomains) {
  const HostCase cases[] = {
      {"xn--9ca.\u00E9", "xn--9ca.xn--9ca"},
      {"XN--9CA.\u00E9", "xn--9ca.xn--9ca"},  // the prefix and the Punycode in any case
      {"xn--fa-hia.\u00E9", "xn--fa-hia.xn--9ca"},
      {"a.xn--.\u00E9", std::nullopt},    // decodes to nothing
      {"xn--abc-.\u00E9", std::nullopt},  // decodes to ASCII only
      {"xn--zca\u00E9.x", std::nullopt},  // an A-label with a non-ASCII code point
      {"\u00E9.xn--a-\u00E4", std::nullopt},
      {"xn--a.\u00E9", std::nullopt},  // decodes to U+0080, disallowed
      {"xn--ls8h.\u00E9", "xn--ls8h.xn--9ca"},
      {"xn--ls8-.\u00E9", std::nullopt},          // no Punycode
      {"xn--99999999999a.\u00E9", std::nullopt},  // overflow
      // An ASCII domain is only lower-cased.
      {"XN--A.b", "xn--a.b"},
      {"xn--", "xn--"},
  };
  expect_hosts(cases);
}

// Punycode samples of RFC 3492 (section 7.1), lower-cased as the mapping leaves them; each A-label
// is also decoded back in a domain that is not ASCII.
TEST(UrlIdnaTest, PunycodeSamples) {
  const std::pair<std::string_view, std::string_view> samples[] = {
      {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "xn--3b-ww4c5e180e575a65lsy2b"},
      {"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435"
       "\u0433\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441"
       "\u043A\u0438",
       "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "xn--2-u9tlzr9756bt3uc0v"},
  };
  for (const auto& [unicode, alabel] : samples) {
    const HostCase cases[] = {{unicode, alabel}};
    expect_hosts(cases);
    const std::string again = std::string(alabel) + ".\u00E9";
    const std::string host = std::string(alabel) + ".xn--9ca";
    const HostCase back[] = {{again, host}};
    expect_hosts(back);
  }
}

// Labels are not length-limited; a long one (27 584 ideographs) converts both ways.
TEST(UrlIdnaTest, LongLabelsConvertBothWays) {
  std::string label;
  for (char32_t cp = 0x4E00; cp <= 0x9FFF; ++cp) utf8::append(label, cp);
  for (char32_t cp = 0x3400; cp <= 0x4DBF; ++cp) utf8::append(label, cp);
  const auto url = Url::parse("https://" + label + "/");
  ASSERT_TRUE(url.has_value()) << url.error();
  const std::string alabel(*url->host());
  EXPECT_TRUE(alabel.starts_with("xn--"));
  const auto back = Url::parse("https://" + alabel + ".\u00E9/");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->host(), alabel + ".xn--9ca");
}

// The web-platform-tests IDNA data, run as its harness runs it: "https://" + input + "/x" parses to
// the expected host, or fails where the output is null. These two files are not kept in the
// repository (third_party/wpt-url holds the URL data only): an acceptance run supplies them in
// the shared test-data folder beside the checkout, and without them the cases are skipped.
void run_wpt_file(const std::string& name) {
  const std::filesystem::path file = std::filesystem::path(KORVEL_TESTDATA_DIR) / "wpt-url" / name;
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no " << name << " at " << file;
  std::ifstream stream(file);
  const auto cases = nlohmann::json::parse(stream);
  int run = 0;
  for (const auto& entry : cases) {
    if (!entry.is_object() || !entry.contains("input")) continue;
    const std::string input = entry["input"].get<std::string>();
    if (input.empty()) continue;  // not expressible as a URL
    ++run;
    const std::string url_text = "https://" + input + "/x";
    SCOPED_TRACE("input: " + input);
    const auto url = Url::parse(url_text);
    if (!entry.contains("output") || entry["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    const std::string output = entry["output"].get<std::string>();
    if (!url) {
      ADD_FAILURE() << "failed: " << url.error() << ", expected " << output;
      continue;
    }
    EXPECT_EQ(url->host(), output);
    EXPECT_EQ(url->path(), "/x");
  }
  std::cout << name << ": " << run << " cases run\n";
}

TEST(UrlIdnaConformanceTest, WptToAscii) {
  run_wpt_file("toascii.json");
}

TEST(UrlIdnaConformanceTest, WptIdnaTestV2) {
  run_wpt_file("IdnaTestV2.json");
}

}  // namespace
}  // namespace korvel_sign_core::url
