/*
 * Checks the URL parser and the form-urlencoded functions against a shared JSON data file and
 * against tables in the code. The URL tests go through Url::parse: a success is compared through
 * the accessors, a failure by its presence or its error text. getters_of sits between the
 * accessors and the data file, which records plain strings where several accessors return
 * optionals. The form tests work on name and value pairs and need no Url.
 */
#include "korvel_sign_core/url/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace korvel_sign_core::url {
namespace {

// The URL API's getters, computed from the accessors.
struct Getters {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

Getters getters_of(const Url& url) {
  Getters g;
  g.href = url.href();
  g.protocol = std::string(url.scheme()) + ":";
  g.username = url.username();
  g.password = url.password();
  g.hostname = std::string(url.host().value_or(""));
  g.port = url.port() ? std::to_string(*url.port()) : "";
  // The parser drops a scheme's default port, so https with 443 gives the bare host name here and
  // 8443 gives "example.com:8443".
  g.host = url.host() ? (url.port() ? g.hostname + ":" + g.port : g.hostname) : "";
  g.pathname = url.path();
  const auto query = url.query();
  g.search = query && !query->empty() ? "?" + std::string(*query) : "";
  const auto fragment = url.fragment();
  g.hash = fragment && !fragment->empty() ? "#" + std::string(*fragment) : "";
  return g;
}

// Inputs of the shared conformance data that this parser deliberately does not pass.
const std::set<std::string> kKnownDifferences = {};

TEST(UrlConformanceTest, NullBaseCasesOfTheSharedData) {
  const std::filesystem::path file =
      std::filesystem::path(KORVEL_SOURCE_DIR) / "third_party" / "wpt-url" / "urltestdata.json";
  // Ends the test before the parse below, which would throw on an empty stream instead of naming
  // the path.
  ASSERT_TRUE(std::filesystem::is_regular_file(file))
      << "the conformance data is missing: " << file;
  std::ifstream stream(file);
  const auto cases = nlohmann::json::parse(stream);

  int run = 0, skipped = 0;
  for (const auto& entry : cases) {
    // Keep this order: the const operator[] of nlohmann::json needs a key that exists, and
    // contains establishes that. Entries that are not objects, or that need a base URL, are passed
    // over uncounted.
    if (!entry.is_object() || !entry.contains("base") || !entry["base"].is_null()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (kKnownDifferences.count(input) != 0) {
      ++skipped;
      continue;
    }
    ++run;
    SCOPED_TRACE("input: " + input);
    const auto parsed = Url::parse(input);
    if (entry.value("failure", false)) {
      // The message calls href() only when the expectation fails, which is exactly when parsed
      // holds a value.
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    if (!parsed.has_value()) {
      // An ASSERT would leave the function and hide the results of the remaining cases.
      ADD_FAILURE() << "failed: " << parsed.error();
      continue;
    }
    const Getters g = getters_of(*parsed);
    EXPECT_EQ(g.href, entry["href"].get<std::string>());
    EXPECT_EQ(g.protocol, entry["protocol"].get<std::string>());
    EXPECT_EQ(g.username, entry["username"].get<std::string>());
    EXPECT_EQ(g.password, entry["password"].get<std::string>());
    EXPECT_EQ(g.host, entry["host"].get<std::string>());
    EXPECT_EQ(g.hostname, entry["hostname"].get<std::string>());
    EXPECT_EQ(g.port, entry["port"].get<std::string>());
    EXPECT_EQ(g.pathname, entry["pathname"].get<std::string>());
    EXPECT_EQ(g.search, entry["search"].get<std::string>());
    EXPECT_EQ(g.hash, entry["hash"].get<std::string>());
  }
  // Without this bound a truncated data file would run few cases or none and still pass.
  EXPECT_GT(run, 500) << "the conformance data holds fewer null-base cases than it should";
  RecordProperty("cases_run", run);
  RecordProperty("cases_skipped", skipped);
  std::cout << "null-base cases run: " << run << ", skipped: " << skipped << "\n";
}

}  // namespace
}  // namespace korvel_sign_core::url

namespace korvel_sign_core::url {
namespace {

// The URLs the agent meets: launch links and web origins.
TEST(UrlTest, LaunchLinksAndOrigins) {
  // For the optional members {} means absent and "" means present but empty, and the comparisons
  // below tell them apart. Rows are filled by position, so the member order matters.
  struct Case {
    std::string_view input;
    std::string_view href;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"https://EXAMPLE.com:443/", "https://example.com/", "example.com", {}, "/", {}},
      {"HTTPS://Example.COM", "https://example.com/", "example.com", {}, "/", {}},
      {"https://example.com:8443", "https://example.com:8443/", "example.com", 8443, "/", {}},
      {"http://localhost:80/", "http://localhost/", "localhost", {}, "/", {}},
      {"http://[::1]:3000", "http://[::1]:3000/", "[::1]", 3000, "/", {}},
      {"http://[0:0::1]", "http://[::1]/", "[::1]", {}, "/", {}},
      {"http://127.1", "http://127.0.0.1/", "127.0.0.1", {}, "/", {}},
      {"https://bücher.example/",
       "https://xn--bcher-kva.example/",
       "xn--bcher-kva.example",
       {},
       "/",
       {}},
      {"https://host/?", "https://host/?", "host", {}, "/", ""},
      {"korvel-sign://sign?origin=https%3A%2F%2Fa.b&request=t",
       "korvel-sign://sign?origin=https%3A%2F%2Fa.b&request=t",
       "sign",
       {},
       "",
       "origin=https%3A%2F%2Fa.b&request=t"},
      {"korvel-sign://SIGN?x", "korvel-sign://SIGN?x", "SIGN", {}, "", "x"},
      {"Korvel-Sign://sign/anything?x",
       "korvel-sign://sign/anything?x",
       "sign",
       {},
       "/anything",
       "x"},
      {"korvel-sign:sign?x", "korvel-sign:sign?x", {}, {}, "sign", "x"},
      {"korvel-sign:/sign?x", "korvel-sign:/sign?x", {}, {}, "/sign", "x"},
      {"korvel-sign:///sign?x", "korvel-sign:///sign?x", "", {}, "/sign", "x"},
      {"korvel-sign:/.//sign", "korvel-sign:/.//sign", {}, {}, "//sign", {}},
      {"mailto:someone@example.com",
       "mailto:someone@example.com",
       {},
       {},
       "someone@example.com",
       {}},
      {"file:///C|/x/../y", "file:///C:/y", "", {}, "/C:/y", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = Url::parse(c.input);
    if (!url) {
      ADD_FAILURE() << url.error();
      continue;
    }
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_FALSE(url->fragment().has_value());
    // The serialised form parses back to itself.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
  }
}

TEST(UrlTest, InternationalDomainsBecomeAscii) {
  // std::nullopt means that the parse must fail, not that the host is absent. Percent escapes are
  // decoded before the name is converted, and U+FF0E and U+3002 act as label separators, so the
  // fifth row yields "a.b.c".
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"https://\u00C9XAMPLE.com/", "xn--xample-9ua.com"},
      {"https://fa\u00DF.de/", "xn--fa-hia.de"},       // nontransitional: sharp s stays
      {"https://\u2603.example/", "xn--n3h.example"},  // a symbol IDNA2008 alone refuses
      {"https://xn--ls8h.EXAMPLE/", "xn--ls8h.example"},
      {"https://a\uFF0Eb\u3002c/", "a.b.c"},
      {"https://%F0%9F%92%A9.example/", "xn--ls8h.example"},
      {"https://a\u200Cb.example/", std::nullopt},      // joiner out of context
      {"https://\u2603\u05D0.example/", std::nullopt},  // bidi rule
      // An ASCII domain is only lower-cased, even where a label is no valid A-label.
      {"https://XN--pokxncvks.xn--a_b/", "xn--pokxncvks.xn--a_b"},
      // In any other domain every A-label is checked.
      {"https://xn--n3h.\u00E9/", "xn--n3h.xn--9ca"},
      {"https://xn--a_b.\u00E9/", std::nullopt},        // not Punycode
      {"https://xn--a.\u00E9/", std::nullopt},          // decodes to a control character
      {"https://xn--pokxncvks.\u00E9/", std::nullopt},  // not in mapped form
      {"https://xn--.\u00E9/", std::nullopt},           // decodes to nothing
      {"https://\u00AD/", std::nullopt},                // maps to nothing
  };
  for (const auto& [input, host] : cases) {
    const auto url = Url::parse(input);
    if (!host) {
      EXPECT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    } else if (!url) {
      ADD_FAILURE() << input << ": " << url.error();
    } else {
      EXPECT_EQ(url->host(), host) << input;
    }
  }
}

TEST(UrlTest, CredentialsAreSplitAtTheFirstColon) {
  const auto user = Url::parse("https://user@host");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->username(), "user");
  EXPECT_EQ(user->password(), "");
  EXPECT_EQ(user->host(), "host");
  EXPECT_EQ(user->href(), "https://user@host/");

  // The user name ends at the first colon and is empty here; the rest, "p:w", is the password. Its
  // own colon is stored as %3A, so password() returns the encoded form and not the text as typed.
  const auto both = Url::parse("https://:p:w@host");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->username(), "");
  EXPECT_EQ(both->password(), "p%3Aw");
  EXPECT_EQ(both->href(), "https://:p%3Aw@host/");
}

TEST(UrlTest, FailuresHaveShortDescriptions) {
  // The texts are compared in full. A port of digits above 65535 is out of range, while "8x" is
  // invalid. A space in the host gives a different message for https than for the scheme sc.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "missing scheme"},
      {"example.com", "missing scheme"},
      {"/path", "missing scheme"},
      {"https://example.com:99999", "port out of range"},
      {"https://example.com:8x", "invalid port"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://exa mple.com", "forbidden domain code point"},
      {"https://[::1", "invalid IPv6 address"},
      {"https://1.2.3.256", "invalid IPv4 address"},
      {"sc://a b", "forbidden host code point"},
      {"https://xn--a.\u00E9/", "invalid domain"},
  };
  for (const auto& [input, message] : cases) {
    const auto url = Url::parse(input);
    ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), message) << input;
  }
}

TEST(UrlTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would become part of \xFF. The lone 0xFF and the cut-off 0xC3 each turn into U+FFFD, written
  // as %EF%BF%BD; in a host such a byte makes the parse fail.
  const auto url = Url::parse(
      "https://host/a\xFF"
      "b?\xC3");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://host/a%EF%BF%BDb?%EF%BF%BD");
  EXPECT_FALSE(Url::parse("https://ho\xFFst/").has_value());
}

TEST(FormUrlencodedTest, Parse) {
  // Plus signs become spaces before percent escapes are decoded, so "a+b%2B" gives "a b+". Empty
  // pieces between ampersands yield no pair, and the first equals sign ends the name.
  const FormPairs pairs = form_urlencoded_parse(
      "orig%69n=https%3A%2F%2Fa.example&&request=a+b%2B&flag&=v&x=1=2&bad=%FF%C3%28&odd=%zz%4");
  // In "%FF%C3%28" both bad bytes are replaced one by one and the parenthesis survives. Escapes
  // without two hex digits stay as they are.
  const FormPairs expected = {
      {"origin", "https://a.example"},
      {"request", "a b+"},
      {"flag", ""},
      {"", "v"},
      {"x", "1=2"},
      {"bad", "\xEF\xBF\xBD\xEF\xBF\xBD("},
      {"odd", "%zz%4"},
  };
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(form_urlencoded_parse("").empty());
  EXPECT_TRUE(form_urlencoded_parse("&&&").empty());
}

TEST(FormUrlencodedTest, SerializeAndEncode) {
  EXPECT_EQ(form_urlencoded_encode("a b&c=d/é~*-._"), "a+b%26c%3Dd%2F%C3%A9%7E*-._");
  // The plus sign in the value must go out as %2B, or reading it back would turn it into a space.
  const FormPairs pairs = {{"origin", "https://a.example:8443"}, {"request", "T0k+n=="}};
  const std::string text = form_urlencoded_serialize(pairs);
  EXPECT_EQ(text, "origin=https%3A%2F%2Fa.example%3A8443&request=T0k%2Bn%3D%3D");
  EXPECT_EQ(form_urlencoded_parse(text), pairs);
  EXPECT_EQ(form_urlencoded_serialize({}), "");
}

}  // namespace
}  // namespace korvel_sign_core::url
