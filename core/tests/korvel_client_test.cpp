/*
 * Exercises KorvelClient, which fetches a signing request, posts a certificate and a signature,
 * and cancels, all under one URL built from an origin and a token. Some tests call its helpers
 * directly; the others script answers in a fake service, make calls, then inspect both the
 * returned Result and the requests that arrived. Failures are compared as whole Error values, so
 * kind, reason, message and status are all part of the contract. Trust and proxy settings reach
 * the client through environment variables, which the tests put in place before the client
 * connects.
 */
#include "korvel_sign_core/service/korvel_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "support/scoped_env.hpp"

namespace korvel_sign_core {
namespace {

using korvel_fake_service::Answer;
using korvel_fake_service::FakeService;
using korvel_fake_service::SigningRequest;
using Kind = Error::Kind;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Mixes characters that stay as they are in a path, such as `-`, `_` and `.`, with `=`, which
// becomes `%3D`. Comparing a request target with kBasePath therefore checks the encoding too.
constexpr char kToken[] = "tok-EN_1.x=";
constexpr char kEncodedToken[] = "tok-EN_1.x%3D";
const std::string kBasePath = std::string("/api/signing-agent/requests/") + kEncodedToken;

// The origin must come without a trailing slash, since one is added here before parsing.
protocol::LaunchRequest launch(const std::string& origin, std::string token = kToken) {
  auto url = url::Url::parse(origin + "/");
  // ASSERT macros return without a value, so a helper that returns something has to use EXPECT.
  EXPECT_TRUE(url) << origin;
  return {std::move(url).value(), std::move(token)};
}

// Generous limits so that a hang fails the test instead of stalling it for two minutes.
constexpr KorvelClient::Timeouts kTestTimeouts{5s, 10s};

// The first limit covers connecting and the second waiting for the answer; the time-out tests
// shorten one of them and leave the other long.
KorvelClient make_client(const std::string& origin,
                         KorvelClient::Timeouts timeouts = kTestTimeouts) {
  auto client = KorvelClient::create(launch(origin), timeouts);
  EXPECT_TRUE(client);
  return std::move(client).value();
}

// The version is written out rather than taken from the client, so a version change must be
// repeated here. The minimum versions in AgentVersionCheck are chosen around the same 0.1.3.
std::string expected_user_agent() {
#if defined(__linux__) && defined(__x86_64__)
  return "Korvel-Signing-Agent/0.1.3 (linux; x86_64)";
#elif defined(__linux__) && defined(__aarch64__)
  return "Korvel-Signing-Agent/0.1.3 (linux; aarch64)";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "Korvel-Signing-Agent/0.1.3 (macos; x86_64)";
#elif defined(__APPLE__) && defined(__aarch64__)
  return "Korvel-Signing-Agent/0.1.3 (macos; aarch64)";
#endif
}

TEST(KorvelClientUrlTest, BaseUrlCarriesTheEncodedTokenAndSuffixesAppendToIt) {
  auto client = KorvelClient::create(launch("https://assinatura.korvel.com.br", "abc="));
  ASSERT_TRUE(client);
  const std::string base = "https://assinatura.korvel.com.br/api/signing-agent/requests/abc%3D";
  EXPECT_EQ(client->base().href(), base);
  // An empty suffix gives the base itself without a trailing slash; a non-empty one is joined with
  // a slash.
  EXPECT_EQ(client->url("").href(), base);
  EXPECT_EQ(client->url("certificate").href(), base + "/certificate");
  EXPECT_EQ(client->url("cancel").href(), base + "/cancel");

  auto local = KorvelClient::create(launch("http://localhost:8443", "Zz9-_.="));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->url("signature").href(),
            "http://localhost:8443/api/signing-agent/requests/Zz9-_.%3D/signature");
}

TEST(KorvelClientUrlTest, AHostThatLibcurlRefusesGivesAClientThatCannotBeBuilt) {
  // Hosts that the URL Standard accepts in an origin but libcurl does not.
  for (const char* origin : {"https://a!b", "https://a$b.example", "http://a=b:8080"}) {
    // launch() has already parsed the origin by this point, so the refusal comes from create. It
    // surfaces before any call is made, as the general communication error and not as a failure to
    // connect.
    auto client = KorvelClient::create(launch(origin));
    ASSERT_FALSE(client) << origin;
    EXPECT_EQ(client.error(), Error::network("erro de comunicação")) << origin;
  }
}

TEST(KorvelClientTest, DefaultsByStatus) {
  struct Case {
    std::uint16_t status;
    const char* reason;
    const char* message;
  };
  // Three statuses share the token message, 410 has its own, and everything from 500 up is a
  // server error with no upper bound, which 65535 shows. The rest carry their number in the
  // message. The pair 499 and 500 fixes the boundary.
  const Case cases[] = {
      {100, "unexpected", "resposta inesperada do servidor (100)"},
      {200, "unexpected", "resposta inesperada do servidor (200)"},
      {302, "unexpected", "resposta inesperada do servidor (302)"},
      {400, "unexpected", "resposta inesperada do servidor (400)"},
      {401, "invalid_token", "operação não encontrada ou token inválido"},
      {403, "invalid_token", "operação não encontrada ou token inválido"},
      {404, "invalid_token", "operação não encontrada ou token inválido"},
      {405, "unexpected", "resposta inesperada do servidor (405)"},
      {410, "request_expired", "operação expirada"},
      {499, "unexpected", "resposta inesperada do servidor (499)"},
      {500, "server_error", "erro interno do servidor"},
      {503, "server_error", "erro interno do servidor"},
      {65535, "server_error", "erro interno do servidor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_reason(c.status), c.reason) << c.status;
    EXPECT_EQ(default_message(c.status), c.message) << c.status;
  }
}

TEST(KorvelClientTest, ParseVersion) {
  struct Case {
    const char* text;
    Version version;
  };
  const Case cases[] = {
      {"0.1.3", {0, 1, 3}},
      {"1.2", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"x.y.z", {0, 0, 0}},
      {"2.x.3", {2, 0, 3}},
      {"vv1.2.3.4", {1, 2, 3}},
      {"V9", {0, 0, 0}},
      {"0.1.3-beta", {0, 1, 3}},
      {"99999999999999999999.1.2", {0, 1, 2}},
      {"18446744073709551615.0.7rc", {18446744073709551615ULL, 0, 7}},
      {"1..2", {1, 0, 2}},
      {"v", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(KorvelClientTest, ErrorFromResponseBodyWinsOverDefaults) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string reason;
    std::string message;
  };
  // Reason and message are replaced independently, so a 410 with just a reason keeps the default
  // message. An empty string counts as given, whereas null or a number does not. A duplicate key
  // or trailing text discards the whole body, including an otherwise usable `error`. Bytes that
  // are not UTF-8 turn into U+FFFD one by one. The last literal is split because `\xfeb` would be
  // read as a single escape, `b` being a hex digit.
  const Case cases[] = {
      {404, "", "invalid_token", "operação não encontrada ou token inválido"},
      {410, R"({"reason":"request_closed"})", "request_closed", "operação expirada"},
      {503, "<html><body>Bad gateway</body></html>", "server_error", "erro interno do servidor"},
      {400, R"({"error":"x","reason":"a","reason":"b"})", "unexpected",
       "resposta inesperada do servidor (400)"},
      {403, R"({"error":""})", "invalid_token", ""},
      {422, R"({"error":"assinatura recusada","reason":"invalid_signature"})", "invalid_signature",
       "assinatura recusada"},
      {500, R"({"error":null,"reason":null})", "server_error", "erro interno do servidor"},
      {500, R"({"error":3})", "server_error", "erro interno do servidor"},
      {409, R"({"error":"a"} x)", "unexpected", "resposta inesperada do servidor (409)"},
      {401,
       "{\"error\":\"a\xff\xfe"
       "b\"}",
       "invalid_token", "a\uFFFD\uFFFDb"},
  };
  for (const auto& c : cases) {
    const Error e = KorvelClient::error_from_response(c.status, c.body);
    EXPECT_EQ(e.kind(), Kind::Server) << c.body;
    EXPECT_EQ(e.reason(), c.reason) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
    EXPECT_EQ(e.status(), c.status) << c.body;
  }
}

// ---- against the fake service --------------------------------------------------------------

class KorvelClientServiceTest : public ::testing::TestWithParam<FakeService::Transport> {
 protected:
  // Over HTTPS the fake's own CA must be trusted before a client connects, or the handshake fails;
  // over HTTP no CA file is set.
  KorvelClientServiceTest()
      : service_(GetParam()),
        ca_("SSL_CERT_FILE", GetParam() == FakeService::Transport::Https
                                 ? std::optional(service_.ca_file())
                                 : std::nullopt) {}

  // Has to stay declared before ca_, whose initialiser asks it for the CA file. Members are built
  // in declaration order, whatever the order of the initialiser list.
  FakeService service_;
  ScopedEnv ca_;
};

// Walks through the calls in the order of a real signing: fetch, certificate, signature, and then
// a cancel to cover the fourth path. The second half compares what the service received with what
// each call should have sent.
TEST_P(KorvelClientServiceTest, HappyPath) {
  service_.add_request({.token = kToken});
  const korvel_fake_service::RsaSigner signer("Maria da Silva");
  auto client = make_client(service_.origin());

  auto info = client.get_request();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->request_id, "req-1");
  EXPECT_EQ(info->document.name, "contrato.pdf");

  // A certificate with issuers makes a body well past the size at which some clients ask the
  // server for "100 Continue" first.
  const CertificateChoice choice{signer.cert_pem(), {signer.cert_pem(), signer.cert_pem()}};
  auto prepared = client.post_certificate(choice);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->signature_algorithm, "RSA_SHA256");
  // Compared with the service's own record, because the signature made below over these bytes is
  // verified on that side.
  EXPECT_EQ(prepared->bytes_to_sign, service_.outcome(kToken)->bytes_to_sign);

  const auto signature = signer.sign(prepared->bytes_to_sign);
  auto completed = client.post_signature(SignatureSubmission::from_signature(signature));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "signed");
  EXPECT_EQ(completed->signature.signer_name, "Maria da Silva");
  EXPECT_EQ(service_.outcome(kToken)->signature_valid, true);

  auto cancelled = client.cancel("user_cancelled");
  ASSERT_TRUE(cancelled) << cancelled.error();

  const auto outcome = service_.outcome(kToken);
  EXPECT_EQ(outcome->certificate_pem, signer.cert_pem());
  EXPECT_EQ(outcome->chain.size(), 2u);
  EXPECT_EQ(outcome->cancel_reasons, std::vector<std::string>{"user_cancelled"});

  const auto requests = service_.requests();
  // The loop below indexes expected[] by the number of requests, so a different count must end the
  // test here.
  ASSERT_EQ(requests.size(), 4u);
  const std::pair<const char*, std::string> expected[] = {{"GET", kBasePath},
                                                          {"POST", kBasePath + "/certificate"},
                                                          {"POST", kBasePath + "/signature"},
                                                          {"POST", kBasePath + "/cancel"}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, expected[i].first);
    EXPECT_EQ(r.target, expected[i].second);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), expected_user_agent());
    // Counting catches a header sent twice, which a lookup of its value would not show.
    EXPECT_EQ(r.header_count("User-Agent"), 1u);
    EXPECT_FALSE(r.header("Expect")) << r.target;
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header_count("Content-Type"), 1u);
    } else {
      EXPECT_FALSE(r.header("Content-Type"));
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(requests[1].body, encode(choice));
  EXPECT_EQ(requests[3].body, R"({"reason":"user_cancelled"})");
  // Each POST went out on a connection of its own.
  EXPECT_EQ(service_.connections(), 4u);
  // Connections are numbered from 1 as they open. The second request being on connection 2 shows
  // that the first POST left alone the connection the fetch had kept alive.
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].connection, i + 1);

  // A fetch still takes a kept-alive connection.
  ASSERT_TRUE(client.get_request());
  // Five requests have now arrived over four connections, so the last fetch reused one.
  EXPECT_EQ(service_.connections(), 4u);
}

// Covers answers with and without a usable body, and redirects, which count as unexpected statuses
// instead of being followed.
TEST_P(KorvelClientServiceTest, FailedStatusesBecomeServerErrors) {
  struct Case {
    Answer answer;
    std::string reason;
    std::string message;
    std::uint16_t status;
  };
  const Case cases[] = {
      {Answer::json(404, ""), "invalid_token", "operação não encontrada ou token inválido", 404},
      {Answer::json(410, R"({"reason":"request_closed"})"), "request_closed", "operação expirada",
       410},
      {Answer::json(503, "<html>down</html>"), "server_error", "erro interno do servidor", 503},
      {Answer::json(409, R"({"error":"já assinado","reason":"already_signed"})"), "already_signed",
       "já assinado", 409},
      // Not followed, even to a place that would answer.
      {Answer::redirect(302, kBasePath), "unexpected", "resposta inesperada do servidor (302)",
       302},
      {Answer::redirect(308, service_.origin() + kBasePath), "unexpected",
       "resposta inesperada do servidor (308)", 308},
  };
  // With the request present, following a redirect to its path would return a success, so a
  // followed redirect could not pass for the expected error.
  service_.add_request({.token = kToken});
  auto client = make_client(service_.origin());
  for (const auto& c : cases) {
    service_.script(c.answer);
    auto info = client.get_request();
    ASSERT_FALSE(info) << c.status;
    EXPECT_EQ(info.error(), Error::server(c.reason, c.message, c.status));
  }
  // One request per call: no redirect was followed.
  EXPECT_EQ(service_.requests().size(), std::size(cases));
}

// A status such as 200 or 204 promises a body that decodes; if it does not, the error carries the
// reader's message with its position. In the last case the object alone is complete and takes 48
// bytes, which puts the stray `x` at column 49.
TEST_P(KorvelClientServiceTest, SuccessfulStatusWithBadBodyIsInvalidResponse) {
  auto client = make_client(service_.origin());
  struct Case {
    Answer answer;
    std::string message;
  };
  const Case cases[] = {
      {Answer::json(200, ""), "EOF while parsing a value at line 1 column 0"},
      {Answer::json(200, "{}"), "missing field `request_id` at line 1 column 2"},
      {Answer::json(204, ""), "EOF while parsing a value at line 1 column 0"},
      {Answer::json(200, R"({"request_id":"r","status":"s","expires_at":"e"}x)"),
       "trailing characters at line 1 column 49"},
  };
  for (const auto& c : cases) {
    service_.script(c.answer);
    auto info = client.get_request();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), Error::invalid_response(c.message));
  }
}

TEST_P(KorvelClientServiceTest, CancelAcceptsAnyJsonText) {
  auto client = make_client(service_.origin());
  // Only its form is checked: values that could not be held are fine.
  for (const char* body : {"{}", "null", " [1, {\"a\": []}] \n", "\"ok\"", "-0.5e3", "true",
                           "{\"n\":1e400,\"s\":\"\\uD800\"}"}) {
    service_.script(Answer::json(200, body));
    // The call returns no value, so the answer is checked and dropped. That is why `1e400` and a
    // lone surrogate pass here although parse refuses both.
    auto done = client.cancel("server");
    EXPECT_TRUE(done) << body << ": " << done.error();
  }
  for (const char* body : {"", "nul", "{} {}", "{\"a\":1,}"}) {
    service_.script(Answer::json(200, body));
    auto done = client.cancel("server");
    ASSERT_FALSE(done) << body;
    EXPECT_EQ(done.error().kind(), Kind::InvalidResponse) << body;
  }
  // An empty body is not taken as a bare acknowledgement, even with status 200.
  service_.script(Answer::json(200, ""));
  EXPECT_EQ(client.cancel("server").error(),
            Error::invalid_response("EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(service_.requests().back().body, R"({"reason":"server"})");
}

TEST_P(KorvelClientServiceTest, AgentVersionCheck) {
  auto client = make_client(service_.origin());
  // A null pointer stands for a JSON null in min_version, which must behave as no minimum at all.
  const auto with_minimum = [](const char* minimum) {
    nlohmann::json info = {{"request_id", "r"}, {"status", "pending"}, {"expires_at", "e"}};
    info["agent"] = minimum ? nlohmann::json{{"min_version", minimum}}
                            : nlohmann::json{{"min_version", nullptr}};
    return Answer::json(200, info.dump());
  };
  for (const char* passes :
       {"0.1.3", "v0.1.3", "0.1", "0.1.3-beta", "V9", "0.0.9", "", "x", " 2", "0.1.3.9"}) {
    service_.script(with_minimum(passes));
    auto info = client.get_request();
    EXPECT_TRUE(info) << passes << ": " << info.error();
  }
  service_.script(with_minimum(nullptr));
  EXPECT_TRUE(client.get_request());
  // The last one needs an unsigned 64-bit comparison: taken as signed, 18446744073709551615 would
  // be -1 and would pass as older than 3.
  for (const char* outdated : {"0.1.4", "0.2", "1", "v1.0.0", "0.1.18446744073709551615"}) {
    service_.script(with_minimum(outdated));
    auto info = client.get_request();
    ASSERT_FALSE(info) << outdated;
    // The minimum is reported in the server's own spelling, so `v1.0.0` keeps its v.
    EXPECT_EQ(info.error(), Error::agent_outdated("0.1.3", outdated));
  }
}

TEST_P(KorvelClientServiceTest, SilenceTimesOut) {
  // Generous enough for a TLS handshake on a loaded machine under the sanitizers.
  auto client = make_client(service_.origin(), {5s, 2500ms});
  service_.script(Answer::silence());
  const auto start = std::chrono::steady_clock::now();
  auto info = client.get_request();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), Error::network("tempo esgotado"));
  // Finishing below 5 seconds shows that the 2.5 second limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A body that stops arriving half-way is the same time-out.
  Answer stalled = Answer::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\"");
  // Keeps the connection open after the bytes are sent. Without it the fake closes, which is a
  // different failure, covered by BrokenAnswers.
  stalled.silent = true;
  service_.script(stalled);
  info = client.get_request();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), Error::network("tempo esgotado"));

  // For a failed call it leaves the body empty.
  stalled.raw = "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{\"error\":\"x\"}";
  service_.script(stalled);
  info = client.get_request();
  ASSERT_FALSE(info);
  // The part that arrived, `{"error":"x"}`, is complete JSON, yet it is 13 of the 100 announced
  // bytes and is not used. The status is already known, so the outcome is a server error with
  // default texts, not a time-out.
  EXPECT_EQ(info.error(), Error::server("server_error", "erro interno do servidor", 500));
}

TEST_P(KorvelClientServiceTest, BrokenAnswers) {
  auto client = make_client(service_.origin());
  // The server closes half-way through a successful answer's body.
  service_.script(
      Answer::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"request_id\""));
  auto info = client.get_request();
  ASSERT_FALSE(info);
  // A body cut short is a communication error, not an invalid response, because it never gets as
  // far as decoding.
  EXPECT_EQ(info.error(), Error::network("erro de comunicação"));

  // The same for a failed call: the body counts as empty.
  service_.script(Answer::raw_bytes(
      "HTTP/1.1 410 Gone\r\nContent-Length: 100\r\n\r\n{\"reason\":\"custom\",\"error\":\"x\"}"));
  info = client.get_request();
  ASSERT_FALSE(info);
  // The received part names another reason and message; both are ignored because the body did not
  // arrive whole.
  EXPECT_EQ(info.error(), Error::server("request_expired", "operação expirada", 410));

  // The connection closes without an answer, or the answer is not HTTP.
  for (const char* raw : {"", "hello\r\n\r\n", "HTTP/1.1 abc\r\n\r\n"}) {
    // The three inputs are a close without a single byte, text with no status line, and a status
    // line whose code is not a number. None yields a status, so all end as the same network error.
    service_.script(Answer::raw_bytes(raw));
    info = client.get_request();
    ASSERT_FALSE(info) << raw;
    EXPECT_EQ(info.error(), Error::network("erro de comunicação")) << raw;
  }
}

TEST_P(KorvelClientServiceTest, BodiesOfAnySizeOrShape) {
  auto client = make_client(service_.origin());
  const std::string big_text(4 << 20, 'a');
  // Far deeper than the reader's limit, so a reader that recursed without one would risk running
  // out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string binary(4096, '\0');
  // Since 131 is odd, the low byte of i * 131 takes all 256 values in each run of 256 steps, and
  // 4096 bytes hold 16 such runs.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131);

  // A large valid answer decodes; the unknown key is skipped.
  service_.script(Answer::json(
      200, R"({"request_id":"r","status":"s","expires_at":"e","extra":")" + big_text + "\"}"));
  auto info = client.get_request();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->request_id, "r");

  // Each body goes through three routes: decoded after a 200, mined for an error after a 500, and
  // merely checked for cancel. Only the kind is compared for the 200s, as the message differs from
  // body to body.
  for (const std::string& body : {big_text, deep, binary}) {
    service_.script(Answer::json(200, body));
    info = client.get_request();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), Kind::InvalidResponse);

    service_.script(Answer::json(500, body));
    info = client.get_request();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), Error::server("server_error", "erro interno do servidor", 500));

    service_.script(Answer::json(200, body));
    EXPECT_EQ(client.cancel("x").error().kind(), Kind::InvalidResponse);
  }
  service_.script(Answer::json(200, deep));
  // Checking obeys the same nesting limit as reading and stops at the 128th bracket.
  EXPECT_EQ(client.cancel("x").error(),
            Error::invalid_response("recursion limit exceeded at line 1 column 128"));
}

TEST_P(KorvelClientServiceTest, APostGoesOutAtMostOnce) {
  // The service reads each POST and closes the connection without answering. The POSTs after the
  // fetch would otherwise go out on its kept-alive connection, and a client that resends a request
  // when a reused connection dies would deliver the same body twice.
  service_.add_request({.token = kToken});
  const korvel_fake_service::RsaSigner signer("Maria da Silva");
  auto client = make_client(service_.origin());
  // Two of the calls return decoded values, so their lambdas reduce the result to success or
  // error, which lets the three share one table.
  struct Call {
    std::string suffix;
    std::function<Result<void>()> run;
  };
  const Call calls[] = {
      {"/certificate",
       [&]() -> Result<void> {
         auto r = client.post_certificate({signer.cert_pem(), {}});
         if (!r) return std::move(r).error();
         return {};
       }},
      {"/signature",
       [&]() -> Result<void> {
         // Three arbitrary bytes are enough, because the scripted answer closes the connection
         // before any signature is judged.
         auto r = client.post_signature(
             SignatureSubmission::from_signature(std::vector<std::uint8_t>{1, 2, 3}));
         if (!r) return std::move(r).error();
         return {};
       }},
      {"/cancel", [&] { return client.cancel("user_cancelled"); }},
  };
  for (const auto& call : calls) {
    // Leaves a kept-alive connection behind before each POST, which is the situation in which a
    // resend could happen.
    ASSERT_TRUE(client.get_request());
    // Taken after the fetch, so that the difference below counts the POST alone.
    const std::size_t before = service_.requests().size();
    service_.script("POST", kBasePath + call.suffix, Answer::raw_bytes(""));
    auto done = call.run();
    ASSERT_FALSE(done) << call.suffix;
    EXPECT_EQ(done.error(), Error::network("erro de comunicação")) << call.suffix;
    const auto requests = service_.requests();
    // A resent POST would show as before + 2.
    ASSERT_EQ(requests.size(), before + 1) << call.suffix;
    EXPECT_EQ(requests.back().target, kBasePath + call.suffix);
  }
}

TEST_P(KorvelClientServiceTest, EachClientHasItsOwnConnections) {
  service_.add_request({.token = kToken});
  auto first = make_client(service_.origin());
  auto second = make_client(service_.origin());
  ASSERT_TRUE(first.get_request());
  ASSERT_TRUE(second.get_request());
  ASSERT_TRUE(first.get_request());
  // Three fetches over two connections: the second client did not borrow the first one's, and the
  // first went back to its own.
  EXPECT_EQ(service_.connections(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Transports, KorvelClientServiceTest,
                         ::testing::Values(FakeService::Transport::Http,
                                           FakeService::Transport::Https),
                         [](const auto& param) {
                           // Names the instances, giving for example
                           // Transports/KorvelClientServiceTest.HappyPath/Https in place of a bare
                           // index.
                           return param.param == FakeService::Transport::Http ? "Http" : "Https";
                         });

// The name under which a hashed certificate folder holds a certificate, without the suffix.
unsigned long subject_hash(const std::string& pem) {
  // The BIO reads straight from the string without copying, so pem must outlive it. Both free
  // functions accept null, and text that holds no certificate gives a hash of 0.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  const unsigned long hash = cert ? X509_subject_name_hash(cert) : 0;
  X509_free(cert);
  return hash;
}

// ---- connection failures ----------------------------------------------------------------------

TEST(KorvelClientConnectTest, ConnectionRefused) {
  // A bound socket that does not listen refuses connections, and keeps its port from others.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0, so bind picked a free one; this reads it back for the origin. The
  // socket stays open until both calls are done, which keeps the port reserved.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto client = make_client(origin);
  EXPECT_EQ(client.get_request().error(), Error::network("não foi possível conectar ao servidor"));
  EXPECT_EQ(client.cancel("user_cancelled").error(),
            Error::network("não foi possível conectar ao servidor"));
  ::close(fd);
}

TEST(KorvelClientConnectTest, UnansweredConnectionAttemptTimesOut) {
  // A listener whose queue is full drops further connection attempts unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 keeps the queue as short as the system allows, so that a few connections fill
  // it.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself. The outcome of each attempt does not matter, but the sockets must stay open to keep
    // the queue full.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The connect limit is short and the other long, so an end within 5 seconds can be put down to
  // the connect limit.
  auto client = make_client(origin, {500ms, 10s});
  const auto start = std::chrono::steady_clock::now();
  auto info = client.get_request();
  ASSERT_FALSE(info);
  // Running out of time while connecting is reported as a time-out, unlike a refused connection,
  // which has its own message.
  EXPECT_EQ(info.error(), Error::network("tempo esgotado"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// An https origin behind a proxy is reached through a CONNECT tunnel. The proxy's refusal must not
// be mistaken for an answer of the service, or its 403 would read as an invalid token.
TEST(KorvelClientConnectTest, AProxyThatRefusesTheTunnelIsAFailureToConnect) {
  FakeService service(FakeService::Transport::Https);
  service.add_request({.token = kToken});
  FakeService proxy(FakeService::Transport::Http);
  // With the CA trusted, a bad certificate cannot be what makes these calls fail.
  ScopedEnv ca("SSL_CERT_FILE", service.ca_file());
  ScopedEnv https_proxy("https_proxy", proxy.origin());
  ScopedEnv upper_https_proxy("HTTPS_PROXY", std::nullopt);
  ScopedEnv all_proxy("all_proxy", std::nullopt);
  ScopedEnv upper_all_proxy("ALL_PROXY", std::nullopt);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);

  auto client = make_client(service.origin());
  for (const int status : {502, 403, 407}) {
    proxy.script(Answer::json(status, ""));
    auto info = client.get_request();
    ASSERT_FALSE(info) << status;
    EXPECT_EQ(info.error(), Error::network("não foi possível conectar ao servidor")) << status;
  }
  proxy.script(Answer::json(502, ""));
  EXPECT_EQ(client.cancel("user_cancelled").error(),
            Error::network("não foi possível conectar ao servidor"));

  const auto seen = proxy.requests();
  // Three fetches and one cancel, each asking for a tunnel once.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, "127.0.0.1:" + std::to_string(service.port()));
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(KorvelClientConnectTest, UntrustedCertificateIsRefused) {
  FakeService service(FakeService::Transport::Https);
  service.add_request({.token = kToken});
  // Clears both variables so that neither can supply the fake's CA from the surrounding
  // environment.
  ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  auto client = make_client(service.origin());
  auto info = client.get_request();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), Error::network("não foi possível conectar ao servidor"));
  // The handshake fails before any request is sent, so the token in the path is not disclosed to a
  // server that could not prove its identity.
  EXPECT_TRUE(service.requests().empty());

  // The same server is accepted once its CA is trusted: in a hashed certificate folder...
  {
    const TempDir folder("korvel-ca-dir");
    // OpenSSL finds a CA in such a folder by file name: the subject hash as eight hex digits, then
    // a dot and a counter that starts at 0 for the first certificate with that hash.
    folder.write(fmt::format("{:08x}.0", subject_hash(service.ca_pem())), service.ca_pem());
    ScopedEnv dir("SSL_CERT_DIR", folder.path().string());
    auto trusted = make_client(service.origin());
    EXPECT_TRUE(trusted.get_request());
  }
  // ...or in a bundle file.
  ScopedEnv ca("SSL_CERT_FILE", service.ca_file());
  auto trusted = make_client(service.origin());
  EXPECT_TRUE(trusted.get_request());
}

TEST(KorvelClientConnectTest, SharedTrustAnchorsFollowTheBundleFile) {
  FakeService service(FakeService::Transport::Https);
  service.add_request({.token = kToken});
  // Serves as the source of a second, unrelated CA; no client connects to it.
  const FakeService other(FakeService::Transport::Https);
  const TempDir folder("korvel-anchors");
  folder.write("bundle.pem", other.ca_pem());
  ScopedEnv file("SSL_CERT_FILE", (folder.path() / "bundle.pem").string());
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);

  // Loaded ahead of any connection, then used by every client built with them.
  auto anchors = std::make_shared<TrustAnchors>();
  ASSERT_TRUE(anchors->load());
  auto refused = KorvelClient::create(launch(service.origin()), kTestTimeouts, anchors);
  // Creation succeeds although the anchors do not cover the service; the missing trust shows up
  // when it connects.
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->get_request());

  // The bundle now holds the service's CA: the next connection loads it again.
  folder.write("bundle.pem", other.ca_pem() + service.ca_pem());
  // The anchors object is the same one as before, so the new trust can only come from noticing the
  // changed file.
  auto trusted = KorvelClient::create(launch(service.origin()), kTestTimeouts, anchors);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(trusted->get_request());

  // And when the bundle loses it again, so do later connections.
  folder.write("bundle.pem", other.ca_pem());
  // A new client is needed here: the trusted one may still hold an open connection, and reusing
  // that would involve no new handshake and no new look at the bundle.
  auto refused_again = KorvelClient::create(launch(service.origin()), kTestTimeouts, anchors);
  ASSERT_TRUE(refused_again);
  EXPECT_FALSE(refused_again->get_request());
}

}  // namespace
}  // namespace korvel_sign_core
