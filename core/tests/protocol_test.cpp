/*
 * Checks by tables how an origin is brought to its canonical form and how a launch link is split
 * into an origin and a request token. Accepted links are tied back to the first function: the
 * origin they yield is normalised again and must come out the same. Refusals are compared by their
 * exact detail text, so the tables also fix which complaint wins when a link has several problems.
 * Where the text comes from the URL parser, just the prefix or its presence is checked.
 */
#include "korvel_sign_core/launch/protocol.hpp"

#include <gtest/gtest.h>

namespace korvel_sign_core::protocol {
namespace {

const std::string kOrigin = "origin=https%3A%2F%2Fsign.example";

TEST(NormalizeOriginTest, CanonicalForms) {
  // A port is dropped when it is the scheme's default (443 for https, 80 for http) and kept
  // otherwise, as 8443 and 3000 show. Hosts are lowercased, also under an unknown scheme such as
  // foo; IPv6 addresses are compressed, [0:0::1] to [::1], and non-ASCII hosts turn into punycode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://sign.example", "https://sign.example"},
      {"https://Sign.EXAMPLE:443/", "https://sign.example"},
      {"HTTPS://sign.example:8443", "https://sign.example:8443"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://LOCALHOST:80", "http://localhost"},
      {"https://[0:0::1]:8443", "https://[::1]:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"ftp://files.example", "ftp://files.example"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"foo://Opaque.Host:99", "foo://opaque.host:99"},
  };
  for (const auto& [input, expected] : cases) {
    // Names the failing row in the output, which matters because an ASSERT ends the test at the
    // first bad row.
    SCOPED_TRACE(input);
    auto result = normalize_origin(input);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, expected);
  }
}

TEST(NormalizeOriginTest, Refusals) {
  const std::string kOnlyOrigin = "origem deve ser só esquema://host[:porta]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mailto:someone@sign.example", "origem sem host"},
      {"file:///etc/passwd", "origem sem host"},
      {"foo:///path", "origem sem host"},
      {"https://user@sign.example", "origem com credenciais"},
      {"https://:secret@sign.example", "origem com credenciais"},
      {"https://sign.example/path", kOnlyOrigin},
      {"https://sign.example/?", kOnlyOrigin},
      {"https://sign.example/#", kOnlyOrigin},
      {"https://sign.example?a=1", kOnlyOrigin},
      {"https://sign.example//", kOnlyOrigin},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto result = normalize_origin(input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::InvalidLaunchUrl);
    EXPECT_EQ(result.error().detail(), message);
  }
  // The URL parser's own description follows the prefix.
  for (const char* input : {"https://sign .example", "not a url", "", "https://"}) {
    SCOPED_TRACE(input);
    auto result = normalize_origin(input);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().detail().starts_with("origem inválida: ")) << result.error();
    // Something must follow the prefix, so the parser's reason was not lost.
    EXPECT_GT(result.error().detail().size(), std::string_view("origem inválida: ").size());
  }
}

TEST(ParseLaunchUrlTest, AcceptedLinks) {
  struct Case {
    std::string link;
    std::string origin;  // the normalised origin; the URL's text adds "/"
    std::string request;
  };
  // The longest token accepted; the refusal test below uses one of 2049 characters.
  const std::string token2048(2048, 'a');
  // The action may stand as the host (//sign) or as the path (sign, /sign, ///sign). A path after
  // the host and a fragment are ignored. In the row with repeats, orig%69n decodes to origin and
  // replaces a.example with b.example:8443, while Origin with a capital is another name and
  // changes nothing.
  const std::vector<Case> cases = {
      {" \t korvel-sign://sign?origin=https%3A%2F%2FSign.Example%3A443%2F&request=abc-1.2_3= \n",
       "https://sign.example", "abc-1.2_3="},
      // Unicode white space around the link: NBSP, ideographic space, line separator, NEL.
      {"\u00a0\u3000korvel-sign://sign?" + kOrigin + "&request=t\u2028\u0085",
       "https://sign.example", "t"},
      {"korvel-sign:sign?" + kOrigin + "&request=t", "https://sign.example", "t"},
      {"korvel-sign:/sign?" + kOrigin + "&request=t", "https://sign.example", "t"},
      {"korvel-sign:///sign?" + kOrigin + "&request=t", "https://sign.example", "t"},
      {"korvel-sign://sign/anything?" + kOrigin + "&request=t", "https://sign.example", "t"},
      {"KORVEL-SIGN://sign?" + kOrigin + "&request=t#fragment", "https://sign.example", "t"},
      // The last of repeated parameters wins; names are compared after decoding.
      {"korvel-sign://sign?origin=https://a.example&request=one&orig%69n=https://b.example:8443"
       "&request=two&Origin=https://c.example&other=x",
       "https://b.example:8443", "two"},
      {"korvel-sign://sign?&&request=" + token2048 + "&" + kOrigin, "https://sign.example",
       token2048},
      {"korvel-sign://sign?" + kOrigin + "&request=YWJj==", "https://sign.example", "YWJj=="},
      // The scheme is judged later, by the origin policy.
      {"korvel-sign://sign?origin=ftp://files.example&request=t", "ftp://files.example", "t"},
      {"korvel-sign://sign?origin=http://[::1]:3000&request=t", "http://[::1]:3000", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto result = parse_launch_url(c.link);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->origin.href(), c.origin + "/");
    EXPECT_EQ(*normalize_origin(result->origin.href()), c.origin);
    EXPECT_EQ(result->request, c.request);
  }
}

TEST(ParseLaunchUrlTest, RefusedLinks) {
  // One character over the limit.
  const std::string tooLong(2049, 'a');
  // The checks run in order: scheme, action, origin, then request. A link with neither parameter
  // is told about origin, and one with credentials in its origin hears of those though request is
  // missing too. The scheme is lowercased (MAILTO gives mailto) but the action is not, so SIGN is
  // unknown. Without a host the whole path is the action, which makes "sign/" fail. A request
  // without a value counts as present but empty, while one in the fragment counts as missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://sign?" + kOrigin + "&request=t", "esquema esperado korvel-sign, recebido https"},
      {"MAILTO:x", "esquema esperado korvel-sign, recebido mailto"},
      {"korvel-sign://verify?" + kOrigin + "&request=t", "ação desconhecida: verify"},
      {"korvel-sign://SIGN?" + kOrigin + "&request=t", "ação desconhecida: SIGN"},
      {"korvel-sign:///sign/?" + kOrigin + "&request=t", "ação desconhecida: sign/"},
      {"korvel-sign:?" + kOrigin + "&request=t", "ação desconhecida: "},
      {"korvel-sign://sign", "falta o parâmetro origin"},
      {"korvel-sign://sign?request=t", "falta o parâmetro origin"},
      {"korvel-sign://sign?Origin=https://sign.example&request=t", "falta o parâmetro origin"},
      {"korvel-sign://sign?" + kOrigin, "falta o parâmetro request"},
      {"korvel-sign://sign?" + kOrigin + "#request=t", "falta o parâmetro request"},
      {"korvel-sign://sign?origin=https://sign.example/path&request=t",
       "origem deve ser só esquema://host[:porta]"},
      {"korvel-sign://sign?origin=https://sign.example/%3F&request=t",
       "origem deve ser só esquema://host[:porta]"},
      {"korvel-sign://sign?origin=https://user@sign.example", "origem com credenciais"},
      {"korvel-sign://sign?origin=mailto:a@b&request=t", "origem sem host"},
      // Blanks inside the decoded origin make it no URL.
      {"korvel-sign://sign?origin=%20https://sign.example%20x&request=t", ""},
      {"korvel-sign://sign?" + kOrigin + "&request=", "token vazio ou grande demais"},
      {"korvel-sign://sign?" + kOrigin + "&request", "token vazio ou grande demais"},
      {"korvel-sign://sign?" + kOrigin + "&request=" + tooLong, "token vazio ou grande demais"},
      {"korvel-sign://sign?" + kOrigin + "&request=a+b", "token com caracteres inválidos"},
      {"korvel-sign://sign?" + kOrigin + "&request=a%2Fb", "token com caracteres inválidos"},
      {"korvel-sign://sign?" + kOrigin + "&request=%C3%A9", "token com caracteres inválidos"},
      {"korvel-sign://sign?" + kOrigin + "&request=%FF", "token com caracteres inválidos"},
  };
  for (const auto& [link, message] : cases) {
    SCOPED_TRACE(link);
    auto result = parse_launch_url(link);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Error::Kind::InvalidLaunchUrl);
    // An empty message marks the row whose detail ends in the URL parser's own words, so the
    // prefix alone is compared.
    if (message.empty()) {
      EXPECT_TRUE(result.error().detail().starts_with("origem inválida: ")) << result.error();
    } else {
      EXPECT_EQ(result.error().detail(), message);
    }
  }

  // Links the URL parser refuses carry its description alone; white space inside stays.
  for (const char* link : {"", " \u3000 ", "korvel-sign", "\u00a0"}) {
    SCOPED_TRACE(link);
    auto result = parse_launch_url(link);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().detail().empty());
    // The detail holds just the reason; message() puts the fixed prefix in front of it.
    EXPECT_EQ(result.error().message(), "URL de lançamento inválido: " + result.error().detail());
  }
}

TEST(ParseLaunchUrlTest, TrimmingStopsAtBrokenUtf8) {
  // A lone continuation byte or a truncated sequence is not white space; the URL parser then
  // sees it (and percent-encodes it into the query, spoiling the token).
  for (std::string tail : {"\x80", "\xe3\x80", " \xc2"}) {
    // The bytes e3 80 are U+3000 (e3 80 80) without its last byte, and c2 is the first byte of
    // U+00A0 (c2 a0). In the last tail the space stands before the broken byte, so trimming from
    // the end must stop without reaching it.
    auto result = parse_launch_url("korvel-sign://sign?" + kOrigin + "&request=t" + tail);
    ASSERT_FALSE(result);
    // The link still parses as a URL, and the refusal comes from the check of the token's
    // characters.
    EXPECT_EQ(result.error().detail(), "token com caracteres inválidos");
  }
}

}  // namespace
}  // namespace korvel_sign_core::protocol
