// The signing flow against the fake signing service on loopback: every state transition, what
// reaches the service and what does not, the log events, and the PIN's release on every path.
// One test runs a whole operation over HTTPS with the real PKCS#11 provider on a SoftHSM2 token.

#include "korvel_sign_core/flow.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/x509.hpp"
#include "support/fake_provider.hpp"
#include "support/scoped_env.hpp"
#include "support/token_fixture.hpp"

namespace korvel_sign_core {
namespace {

using korvel_fake_service::Answer;
using korvel_fake_service::FakeService;
using korvel_fake_service::RecordedRequest;
using korvel_fake_service::RsaSigner;
using korvel_fake_service::SigningRequest;
using testing::FakeProvider;
using Kind = FlowState::Kind;
using ErrorKind = Error::Kind;

// SigningOutcomesRouteAsTheyShould searches the log messages for this text, so it must not be a
// string that a message could contain for another reason.
constexpr char kPin[] = "4815162342";
// Ends in a slash because the token is appended directly: "tok-1" gives
// /api/signing-agent/requests/tok-1.
constexpr char kApiPrefix[] = "/api/signing-agent/requests/";
constexpr char kTarget[] = "korvel_sign_core::flow";

// Keeps every event with its field values as given.
class EventLog final : public log::Subscriber {
 public:
  // Target and field names are copied into strings, so an entry stays usable after the event call
  // has returned.
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::optional<log::Value>>> fields;
  };

  // Accepts every level and target, so a test that expects an empty log really proves that nothing
  // was emitted.
  bool enabled(log::Level, std::string_view) const override { return true; }
  // The entry is built before the lock is taken; the mutex guards just the append.
  void event(const log::Event& e) override {
    Entry entry{e.level, std::string(e.target), e.message, {}};
    for (const log::Field& f : e.fields) entry.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so callers can walk it while further events are being
  // added.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so that the const entries() can lock it.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned because std::isalnum must not get a negative value and because c >> 4
  // indexes kHex; a signed byte above 0x7F would break both.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: '/' is 0x2F, so the indexes are 2 and 15 and the output is
      // "2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The origin is encoded but the token goes in as it is, so the '=' at the end of the end-to-end
// test's token reaches the link parser raw.
std::string launch_link(const std::string& origin, const std::string& token) {
  return "korvel-sign://sign?origin=" + percent_encode(origin) + "&request=" + token;
}

// A certificate record around a DER certificate; only the DER and the chain travel.
CertificateRef certificate_of(const RsaSigner& signer, std::vector<Bytes> chain = {}) {
  CertificateRef ref;
  ref.der = signer.cert_der();
  // Derived from the DER, so two records built from the same signer and chain compare equal. Tests
  // rely on that when they compare the stored certificate with a newly built one.
  ref.id = x509::fingerprint(ref.der);
  ref.kind = "fake";
  ref.chain = std::move(chain);
  return ref;
}

nlohmann::json request_info(std::string id, std::string document) {
  return {{"request_id", std::move(id)},
          {"status", "pending"},
          {"expires_at", "2030-01-01T00:00:00Z"},
          {"document", {{"name", std::move(document)}}}};
}

// Gives each test its own service, provider, log and policy. Tests start from open() or flow_in()
// and then look at three sides: the flow's state, what the service recorded and what was logged.
class FlowTest : public ::testing::Test {
 protected:
  static constexpr char kToken[] = "tok-1";

  // One signer shared by the tests and built on first use. The provider signs with it and
  // certificate_of(signer()) sends its certificate, so the service can verify the signature
  // against that certificate.
  static const RsaSigner& signer() {
    static const RsaSigner s("Titular de Teste");
    return s;
  }

  FakeService service;
  // Signs for real unless a test queues something else with next_error() or next().
  std::shared_ptr<FakeProvider> provider =
      std::make_shared<FakeProvider>([](const CertificateRef&, const Bytes& data) -> Result<Bytes> {
        return signer().sign(data);
      });
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  // Must be declared after events, since members are initialised in declaration order and this one
  // takes the pointer.
  log::ScopedSubscriber scope{events};
  // No listed origins, and plain HTTP accepted. The service listens on an http origin here, so
  // false would make from_url refuse each link.
  protocol::OriginPolicy policy{{}, true};

  void SetUp() override { service.add_request(SigningRequest{kToken}); }

  std::string base_path(const std::string& token = kToken) const { return kApiPrefix + token; }

  // Throws instead of asserting because GoogleTest's ASSERT macros need a function returning void;
  // the exception still fails the test.
  SigningFlow open(const std::string& token = kToken) {
    auto flow = SigningFlow::from_url(launch_link(service.origin(), token), policy, provider);
    if (!flow) throw std::runtime_error("from_url: " + flow.error().message());
    return std::move(flow).value();
  }

  // A new flow driven to `kind` through the flow's own operations.
  SigningFlow flow_in(Kind kind, const std::string& token = kToken) {
    // Getting there leaves traces: requests, log events and, for Cancelled and Failed, one cancel
    // reason at the service. Tests that count such things take their baseline after this call or
    // clear the log.
    SigningFlow flow = open(token);
    auto must = [](bool ok, const char* step) {
      if (!ok) throw std::runtime_error(std::string("driving the flow: ") + step);
    };
    if (kind == Kind::Created) return flow;
    // Cancelled is reached straight from Created, without a fetch, so the service sees just the
    // cancel request.
    if (kind == Kind::Cancelled) {
      must(flow.cancel().has_value(), "cancel");
      return flow;
    }
    must(flow.fetch().has_value(), "fetch");
    if (kind == Kind::Fetched) return flow;
    if (kind == Kind::Failed) {
      // Fails with pin_locked, so the service already holds that reason when the test body starts.
      flow.fail_and_cancel(Error::pin_locked());
      return flow;
    }
    must(flow.choose_certificate(certificate_of(signer())).has_value(), "choose_certificate");
    if (kind == Kind::Prepared) return flow;
    // Of the target states, this step for Completed is the one that calls the provider; a flow
    // stopped at Prepared has not used it yet.
    must(flow.sign_and_complete(std::make_shared<SecretString>(kPin)).has_value(),
         "sign_and_complete");
    return flow;
  }

  std::vector<RecordedRequest> requests_since(std::size_t from) const {
    auto all = service.requests();
    // The clamp turns a start beyond the end into an empty result instead of an invalid iterator.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  std::vector<std::string> cancel_reasons(const std::string& token = kToken) const {
    // Dereferences the outcome unchecked, so the token must have been registered with the service
    // first.
    return service.outcome(token)->cancel_reasons;
  }
  std::vector<EventLog::Entry> events_with(std::string_view message) const {
    std::vector<EventLog::Entry> out;
    for (auto& e : events->entries())
      if (e.message == message) out.push_back(e);
    return out;
  }
};

// The prefix tells which alternative the value was logged as, so "display:req-1" and "text:signed"
// cannot be confused. A field that is missing or has no value gives "<absent>", which differs from
// the "display:" of an empty text.
std::string field_text(const EventLog::Entry& e, std::string_view name) {
  for (const auto& [n, v] : e.fields) {
    if (n != name || !v) continue;
    if (auto* d = std::get_if<log::Display>(&*v)) return "display:" + d->text;
    if (auto* s = std::get_if<std::string>(&*v)) return "text:" + *s;
    if (auto* u = std::get_if<std::uint64_t>(&*v)) return "number:" + std::to_string(*u);
    if (auto* i = std::get_if<std::int64_t>(&*v)) return "number:" + std::to_string(*i);
  }
  return "<absent>";
}

// ---- creation ----

TEST_F(FlowTest, FromUrlJudgesTheOriginAndSendsNothing) {
  // An origin outside the list is not a refusal: the flow is created and origin_unknown() reports
  // it.
  auto unknown = SigningFlow::from_url(launch_link(service.origin(), kToken), policy, provider);
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->state().kind(), Kind::Created);
  EXPECT_EQ(unknown->state().name(), "created");
  EXPECT_TRUE(unknown->origin_unknown());
  EXPECT_EQ(unknown->launch().request, kToken);

  protocol::OriginPolicy listed{{service.origin()}, true};
  auto known = SigningFlow::from_url(launch_link(service.origin(), kToken), listed, provider);
  ASSERT_TRUE(known) << known.error();
  EXPECT_FALSE(known->origin_unknown());

  // Creating a flow is purely local, so neither a request nor a log event may exist by now.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(events->entries().empty());
}

TEST_F(FlowTest, FromUrlRefusalsComeBackUnchangedAndReleaseTheProvider) {
  // The baseline count shows whether a refused from_url kept a reference to the provider; it must
  // be back to this value after both refusals.
  const long before = provider.use_count();
  // This link has a request but no origin, so it fails in parsing, before the policy matters.
  auto bad_link = SigningFlow::from_url("korvel-sign://sign?request=abc", policy, provider);
  ASSERT_FALSE(bad_link);
  EXPECT_EQ(bad_link.error().kind(), ErrorKind::InvalidLaunchUrl);

  protocol::OriginPolicy strict{{}, false};  // plain HTTP not acceptable
  auto http = SigningFlow::from_url(launch_link(service.origin(), kToken), strict, provider);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind(), ErrorKind::OriginNotAllowed);

  EXPECT_EQ(provider.use_count(), before);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(events->entries().empty());
}

// ---- fetch ----

TEST_F(FlowTest, FetchKeepsTheAnswerAndLogsIt) {
  SigningFlow flow = open();
  auto info = flow.fetch();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->request_id, "req-1");
  ASSERT_EQ(flow.state().kind(), Kind::Fetched);
  // The stored request must equal the returned one, because choose_certificate later carries it on
  // into the prepared state.
  EXPECT_EQ(flow.state().get_if<FlowState::Fetched>()->request, *info);

  const auto loaded = events_with("operação carregada");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].level, log::Level::Info);
  EXPECT_EQ(loaded[0].target, kTarget);
  // The log names the request by the service's id, req-1, and not by the token from the link,
  // tok-1.
  EXPECT_EQ(field_text(loaded[0], "request"), "display:req-1");
  EXPECT_EQ(field_text(loaded[0], "document"), "display:contrato.pdf");

  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, base_path());
}

TEST_F(FlowTest, FetchOfADocumentWithoutNameLogsAnEmptyDocument) {
  SigningRequest unnamed{"tok-2"};
  // Leaves out the document object altogether. The fetch must still succeed, and the log field is
  // then present with an empty text.
  unnamed.info = {{"request_id", "req-2"}, {"status", "pending"}, {"expires_at", "x"}};
  service.add_request(unnamed);
  SigningFlow flow = open("tok-2");
  ASSERT_TRUE(flow.fetch());
  const auto loaded = events_with("operação carregada");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(field_text(loaded[0], "document"), "display:");
}

TEST_F(FlowTest, FailedFetchLeavesTheStateAndTellsNobody) {
  SigningRequest outdated{"tok-old"};
  outdated.info = request_info("req-old", "a.pdf");
  // A minimum version above the agent's own makes fetch refuse an answer that otherwise decodes
  // well; the flow stays in Created.
  outdated.info["agent"] = {{"min_version", "9.0.0"}};
  service.add_request(outdated);
  SigningFlow old_agent = open("tok-old");
  auto refused = old_agent.fetch();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::AgentOutdated);
  EXPECT_EQ(old_agent.state().kind(), Kind::Created);

  // From "prepared": a 410 leaves the prepared data in place.
  SigningFlow flow = flow_in(Kind::Prepared);
  const std::size_t before = service.requests().size();
  // The scripted 410 has an empty body, so the reason checked below has to be derived from the
  // status.
  service.script("GET", base_path(), Answer::json(410, ""));
  auto expired = flow.fetch();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), ErrorKind::Server);
  EXPECT_EQ(expired.error().reason(), "request_expired");
  ASSERT_EQ(flow.state().kind(), Kind::Prepared);
  EXPECT_EQ(flow.state().get_if<FlowState::Prepared>()->certificate, certificate_of(signer()));

  // Unlike a failure in choose_certificate, a failed fetch sends no cancel, so the operation can
  // still go on from the state it was in.
  EXPECT_EQ(requests_since(before).size(), 1u);  // the GET only
  EXPECT_TRUE(cancel_reasons().empty());
  EXPECT_TRUE(cancel_reasons("tok-old").empty());
  EXPECT_TRUE(events_with("operação carregada").size() == 1u);  // the driving fetch only
}

TEST_F(FlowTest, FetchLeadsBackToFetchedFromEveryState) {
  // Final-looking states are in the list on purpose: Completed, Cancelled and Failed can be left
  // again by a successful fetch.
  for (Kind kind : {Kind::Created, Kind::Fetched, Kind::Prepared, Kind::Completed, Kind::Cancelled,
                    Kind::Failed}) {
    SCOPED_TRACE(std::string(FlowState::name(kind)));
    SigningFlow flow = flow_in(kind);
    SigningRequest second{kToken};
    second.info = request_info("req-again", "outro.pdf");
    // Registered after flow_in so that driving the flow saw the default request; "req-again" in
    // the state can then only come from the new fetch.
    service.add_request(second);  // the service now answers with another request
    auto info = flow.fetch();
    ASSERT_TRUE(info) << info.error();
    ASSERT_EQ(flow.state().kind(), Kind::Fetched);
    EXPECT_EQ(flow.state().get_if<FlowState::Fetched>()->request.request_id, "req-again");
    // Puts the default back, because the next round's flow_in fetches the same token.
    service.add_request(SigningRequest{kToken});
  }
}

TEST_F(FlowTest, AFetchOutOfPreparedAllowsANewChoiceButNotSigning) {
  SigningFlow flow = flow_in(Kind::Prepared);
  // Fetching again drops the prepared bytes and the chosen certificate, so signing needs a new
  // choice first.
  ASSERT_TRUE(flow.fetch());
  auto pin = std::make_shared<SecretString>(kPin);
  auto refused = flow.sign_and_complete(pin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::invalid_state("sign_and_complete em fetched"));
  // The PIN is wiped even though the call was refused before the provider was reached.
  EXPECT_TRUE(pin->empty());
  EXPECT_TRUE(flow.choose_certificate(certificate_of(signer())));
  EXPECT_EQ(flow.state().kind(), Kind::Prepared);
}

// ---- cancel and fail_and_cancel ----

TEST_F(FlowTest, CancelFromEveryState) {
  struct Row {
    Kind before;
    Kind after;
    bool sends;
  };
  // Completed and Cancelled are the two states where cancel() succeeds without sending: a finished
  // signature stays finished, and a second cancel is not repeated to the service.
  const Row rows[] = {
      {Kind::Created, Kind::Cancelled, true},    {Kind::Fetched, Kind::Cancelled, true},
      {Kind::Prepared, Kind::Cancelled, true},   {Kind::Failed, Kind::Cancelled, true},
      {Kind::Completed, Kind::Completed, false}, {Kind::Cancelled, Kind::Cancelled, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(FlowState::name(row.before)));
    service.add_request(SigningRequest{kToken});  // fresh outcome
    SigningFlow flow = flow_in(row.before);
    const std::size_t before = service.requests().size();
    // Not zero in each round: a flow driven to Failed or Cancelled has already left one reason, so
    // Failed goes from 1 to 2 here.
    const std::size_t reasons_before = cancel_reasons().size();
    events->clear();

    EXPECT_TRUE(flow.cancel());
    EXPECT_EQ(flow.state().kind(), row.after);
    const auto sent = requests_since(before);
    if (row.sends) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].target, base_path() + "/cancel");
      EXPECT_EQ(sent[0].body, R"({"reason":"user_cancelled"})");
      EXPECT_EQ(cancel_reasons().size(), reasons_before + 1);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // A cancel that reaches the service, or has nothing to send, is silent; the log is for those
    // that do not arrive.
    EXPECT_TRUE(events->entries().empty());
  }
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // Binding with port 0, from the zeroed address, lets the kernel pick a free port. getsockname
  // reads it back, and closing the socket leaves the port without a listener, as listen was not
  // called.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("closed_port");
  }
  ::close(fd);
  // sin_port is in network byte order and must be swapped before it goes into a URL as a decimal
  // number.
  return ntohs(addr.sin_port);
}

TEST_F(FlowTest, CancelThatDoesNotArriveIsLoggedAndStillCancels) {
  struct Row {
    const char* name;
    std::optional<Answer> answer;  // none: nothing listens at the service's origin
    std::string warning;           // the whole message, or a part of it
  };
  // Three ways to fail: an error status, a success status whose empty body cannot be parsed, and
  // no connection. A 200 alone therefore does not count as an accepted cancel.
  const Row rows[] = {
      {"status 410", Answer::json(410, ""), "cancel no servidor falhou: operação expirada"},
      {"empty 200", Answer::json(200, ""), "EOF while parsing a value at line 1 column 0"},
      {"unreachable", std::nullopt,
       "cancel no servidor falhou: " + Error::from_curl(CURLE_COULDNT_CONNECT).message()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Optional because the two branches below obtain the flow differently and it is needed after
    // them.
    std::optional<SigningFlow> flow;
    if (row.answer) {
      flow.emplace(flow_in(Kind::Fetched));
      service.script("POST", base_path() + "/cancel", *row.answer);
    } else {
      const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
      // With nobody listening a fetch could not succeed, so this flow is cancelled from Created
      // while the other rows start from Fetched.
      auto created = SigningFlow::from_url(launch_link(nowhere, kToken), policy, provider);
      ASSERT_TRUE(created) << created.error();
      flow.emplace(std::move(created).value());
    }
    events->clear();
    EXPECT_TRUE(flow->cancel());
    // The user's decision holds locally even when the service did not hear of it; the failure
    // shows up as a single warning.
    EXPECT_EQ(flow->state().kind(), Kind::Cancelled);
    const auto entries = events->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, log::Level::Warn);
    EXPECT_EQ(entries[0].target, kTarget);
    // The cause is part of the message text and not a field.
    EXPECT_TRUE(entries[0].fields.empty());
    EXPECT_TRUE(entries[0].message.starts_with("cancel no servidor falhou: "))
        << entries[0].message;
    EXPECT_NE(entries[0].message.find(row.warning), std::string::npos) << entries[0].message;
  }
}

TEST_F(FlowTest, FailAndCancelStoresTheMessageAndSendsTheCode) {
  struct Row {
    Kind from;
    Error error;
    std::string reason;
  };
  // The server row separates two similar values: the error's reason is unsupported_algorithm, but
  // the service is sent its code, "server". The last row shows that a flow already failed can fail
  // again.
  const Row rows[] = {
      {Kind::Fetched, Error::pin_locked(), "pin_locked"},
      {Kind::Prepared,
       Error::server("unsupported_algorithm",
                     "o servidor pediu X, mas o Agent só produz RSA_SHA256", 200),
       "server"},
      {Kind::Failed, Error::network("tempo esgotado"), "network"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    service.add_request(SigningRequest{kToken});
    SigningFlow flow = flow_in(row.from);
    // The row starting from Failed already has pin_locked recorded, hence the comparison with a
    // baseline and with the last reason.
    const std::size_t reasons_before = cancel_reasons().size();
    flow.fail_and_cancel(row.error);
    ASSERT_EQ(flow.state().kind(), Kind::Failed);
    // The state keeps the full text meant for the user, while the service gets just the short
    // code.
    EXPECT_EQ(flow.state().get_if<FlowState::Failed>()->message, row.error.message());
    const auto reasons = cancel_reasons();
    ASSERT_EQ(reasons.size(), reasons_before + 1);
    EXPECT_EQ(reasons.back(), row.reason);
  }
  EXPECT_EQ(Error::pin_locked().message(),
            "PIN bloqueado; desbloqueie o token com o software do fabricante");
}

TEST_F(FlowTest, FailAndCancelWhoseCancellationFailsKeepsTheOriginalMessage) {
  SigningFlow flow = flow_in(Kind::Fetched);
  events->clear();
  service.script("POST", base_path() + "/cancel", Answer::json(500, ""));
  flow.fail_and_cancel(Error::token_removed());
  ASSERT_EQ(flow.state().kind(), Kind::Failed);
  // The failed cancellation must not replace the cause: the user needs to read that the token was
  // removed, not that the server had an internal error.
  EXPECT_EQ(flow.state().get_if<FlowState::Failed>()->message, Error::token_removed().message());
  const auto entries = events->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Warn);
  // The wording differs from the warning of a plain cancel(), so the log tells which of the two
  // paths failed.
  EXPECT_EQ(entries[0].message,
            "cancel após falha não chegou ao servidor: erro interno do servidor");
}

// ---- choose_certificate ----

TEST_F(FlowTest, ChoosingSendsTheCertificateAndItsChainAndPrepares) {
  SigningRequest r{"tok-53"};
  // The length comes back in the log check at the end as "number:53"; the bytes themselves are
  // compared with what the flow returns.
  r.bytes_to_sign = Bytes(53, 0x5a);
  service.add_request(r);
  // These are independent signers, not real issuers of the chosen certificate. The test shows that
  // the chain is passed on as given and in order.
  const RsaSigner issuer1("Intermediaria"), issuer2("Raiz");
  const CertificateRef chosen = certificate_of(signer(), {issuer1.cert_der(), issuer2.cert_der()});

  SigningFlow flow = flow_in(Kind::Fetched, "tok-53");
  // Copied before the next call, because choose_certificate replaces the Fetched state that this
  // request lives in.
  const RequestInfo fetched = flow.state().get_if<FlowState::Fetched>()->request;
  auto prepared = flow.choose_certificate(chosen);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->get().bytes_to_sign, r.bytes_to_sign);
  EXPECT_EQ(prepared->get().signature_algorithm, "RSA_SHA256");

  ASSERT_EQ(flow.state().kind(), Kind::Prepared);
  const auto* state = flow.state().get_if<FlowState::Prepared>();
  // Comparing addresses shows that the result refers to the flow's own state and is not a copy, so
  // it must not be used once the flow has moved on.
  EXPECT_EQ(&state->prepared, &prepared->get());
  EXPECT_EQ(state->request, fetched);
  EXPECT_EQ(state->certificate, chosen);

  const auto outcome = service.outcome("tok-53");
  EXPECT_EQ(outcome->certificate_pem, x509::to_pem(signer().cert_der()));
  EXPECT_EQ(outcome->chain, (std::vector<std::string>{x509::to_pem(issuer1.cert_der()),
                                                      x509::to_pem(issuer2.cert_der())}));
  EXPECT_TRUE(outcome->cancel_reasons.empty());

  const auto received = events_with("bytes_to_sign recebidos");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].level, log::Level::Info);
  EXPECT_EQ(received[0].target, kTarget);
  EXPECT_EQ(field_text(received[0], "bytes"), "number:53");
}

TEST_F(FlowTest, ACertificateWithoutIssuersIsSentWithAnEmptyChain) {
  SigningFlow flow = flow_in(Kind::Fetched);
  const std::size_t before = service.requests().size();
  ASSERT_TRUE(flow.choose_certificate(certificate_of(signer())));
  const auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, base_path() + "/certificate");
  // With no issuers the key must still be there with an empty array, not be left out.
  EXPECT_NE(sent[0].body.find(R"("chain":[])"), std::string::npos) << sent[0].body;
}

TEST_F(FlowTest, AnyAlgorithmButRsaSha256EndsTheOperation) {
  int n = 0;
  // Wrong case, a trailing space, another hash and an empty name: the comparison is exact, with no
  // trimming or case folding.
  for (const char* algorithm : {"rsa_sha256", "RSA_SHA256 ", "RSA_SHA512", ""}) {
    SCOPED_TRACE(algorithm);
    SigningRequest r{"tok-alg-" + std::to_string(++n)};
    r.algorithm = algorithm;
    service.add_request(r);
    SigningFlow flow = flow_in(Kind::Fetched, r.token);
    events->clear();

    auto refused = flow.choose_certificate(certificate_of(signer()));
    ASSERT_FALSE(refused);
    // The status is 200 because the service's answer was a success; the agent itself turns it into
    // an error over the algorithm.
    const Error expected = Error::server(
        "unsupported_algorithm",
        std::string("o servidor pediu ") + algorithm + ", mas o Agent só produz RSA_SHA256", 200);
    EXPECT_EQ(refused.error(), expected);
    ASSERT_EQ(flow.state().kind(), Kind::Failed);
    EXPECT_EQ(flow.state().get_if<FlowState::Failed>()->message, expected.message());
    EXPECT_EQ(service.outcome(r.token)->cancel_reasons, std::vector<std::string>{"server"});
    // The algorithm is checked before the bytes are logged as received, so a refused answer leaves
    // no such event.
    EXPECT_TRUE(events_with("bytes_to_sign recebidos").empty());
  }
}

TEST_F(FlowTest, AFailedCertificateCallEndsTheOperation) {
  struct Row {
    const char* name;
    Answer answer;
    ErrorKind kind;
    std::string reason_sent;
  };
  // "{}" is valid JSON without the expected members, so it counts as an invalid response and not
  // as a server error. Both rows end the operation and tell the service.
  const Row rows[] = {
      {"status 404", Answer::json(404, ""), ErrorKind::Server, "server"},
      {"undecodable", Answer::json(200, "{}"), ErrorKind::InvalidResponse, "invalid_response"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.add_request(SigningRequest{kToken});
    SigningFlow flow = flow_in(Kind::Fetched);
    service.script("POST", base_path() + "/certificate", row.answer);
    auto refused = flow.choose_certificate(certificate_of(signer()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), row.kind);
    ASSERT_EQ(flow.state().kind(), Kind::Failed);
    EXPECT_EQ(flow.state().get_if<FlowState::Failed>()->message, refused.error().message());
    EXPECT_EQ(cancel_reasons(), std::vector<std::string>{row.reason_sent});
  }
}

TEST_F(FlowTest, ChoosingOutsideFetchedChangesNothing) {
  for (Kind kind :
       {Kind::Created, Kind::Prepared, Kind::Completed, Kind::Cancelled, Kind::Failed}) {
    const std::string name(FlowState::name(kind));
    SCOPED_TRACE(name);
    SigningFlow flow = flow_in(kind);
    const std::size_t before = service.requests().size();
    // A different holder from the one flow_in chose, so that a wrongly replaced certificate would
    // show in the Prepared case.
    const RsaSigner other("Outro Titular");

    auto refused = flow.choose_certificate(certificate_of(other));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::invalid_state("choose_certificate em " + name));
    EXPECT_EQ(flow.state().kind(), kind);
    if (kind == Kind::Prepared) {
      EXPECT_EQ(flow.state().get_if<FlowState::Prepared>()->certificate, certificate_of(signer()));
    }
    EXPECT_TRUE(requests_since(before).empty());
  }
}

// ---- sign_and_complete ----

TEST_F(FlowTest, SigningOutcomesRouteAsTheyShould) {
  // The first fields script the provider and the service for one round; those after them state the
  // result, the final state, the cancel reasons and whether a signature was posted.
  struct Row {
    const char* name;
    std::optional<Error> provider_error;  // none: the provider signs
    bool provider_throws = false;
    std::optional<Answer> delivery;  // scripted answer to the signature
    // Expectations.
    std::optional<Error> error;  // none: success
    Kind after;
    std::vector<std::string> cancels;
    bool delivered;
  };
  // An exception inside the signing job must not escape: it comes back as a PKCS#11 error whose
  // text ends with the exception's own "boom".
  const Error job_threw = Error::pkcs11("sign", "thread de assinatura falhou: task panicked: boom");
  // Three patterns: a wrong PIN or a throwing job stays in Prepared so the user can retry; other
  // provider errors fail the flow and cancel with the error's code; a refused delivery fails it
  // without a cancel, since a signature was already posted.
  const Row rows[] = {
      {"signed", {}, false, {}, {}, Kind::Completed, {}, true},
      {"wrong PIN",
       Error::pin_incorrect(false),
       false,
       {},
       Error::pin_incorrect(false),
       Kind::Prepared,
       {},
       false},
      {"wrong PIN, final try",
       Error::pin_incorrect(true),
       false,
       {},
       Error::pin_incorrect(true),
       Kind::Prepared,
       {},
       false},
      {"PIN locked",
       Error::pin_locked(),
       false,
       {},
       Error::pin_locked(),
       Kind::Failed,
       {"pin_locked"},
       false},
      {"token removed",
       Error::token_removed(),
       false,
       {},
       Error::token_removed(),
       Kind::Failed,
       {"token_removed"},
       false},
      {"no private key",
       Error::no_private_key(),
       false,
       {},
       Error::no_private_key(),
       Kind::Failed,
       {"no_private_key"},
       false},
      {"PKCS#11 failure",
       Error::pkcs11("Sign", "CKR_DEVICE_ERROR"),
       false,
       {},
       Error::pkcs11("Sign", "CKR_DEVICE_ERROR"),
       Kind::Failed,
       {"pkcs11"},
       false},
      {"job threw", {}, true, {}, job_threw, Kind::Prepared, {}, false},
      {"delivery refused",
       {},
       false,
       Answer::json(500, ""),
       Error::server("server_error", "erro interno do servidor", 500),
       Kind::Failed,
       {},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service.add_request(SigningRequest{kToken});
    SigningFlow flow = flow_in(Kind::Prepared);
    // Copied now, because a successful or failed signing replaces the Prepared state that holds
    // these bytes.
    const Bytes to_sign = flow.state().get_if<FlowState::Prepared>()->prepared.bytes_to_sign;
    const std::size_t calls_before = provider->calls().size();
    const std::size_t before = service.requests().size();
    events->clear();

    // Queued after flow_in and before signing, so it applies to the one provider call this round
    // makes.
    if (row.provider_error) provider->next_error(*row.provider_error);
    if (row.provider_throws) {
      provider->next([](const CertificateRef&, const Bytes&) -> Result<Bytes> {
        throw std::runtime_error("boom");
      });
    }
    if (row.delivery) service.script("POST", base_path() + "/signature", *row.delivery);
    auto pin = std::make_shared<SecretString>(kPin);
    auto result = flow.sign_and_complete(pin);

    // The PIN reached the provider, and the flow wiped and let go.
    EXPECT_TRUE(pin->empty());
    // A count of 1 means that the flow and the signing job have both given up their shares of the
    // PIN.
    EXPECT_EQ(pin.use_count(), 1);
    const auto calls = provider->calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    // The provider saw the real PIN although the shared one is empty by now, so the wipe comes
    // after its use and not before.
    EXPECT_EQ(calls.back().pin, kPin);
    EXPECT_EQ(calls.back().data, to_sign);
    EXPECT_EQ(calls.back().certificate_id, certificate_of(signer()).id);

    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *row.error);
    } else {
      ASSERT_TRUE(result) << result.error();
    }
    EXPECT_EQ(flow.state().kind(), row.after);
    if (row.after == Kind::Failed) {
      EXPECT_EQ(flow.state().get_if<FlowState::Failed>()->message, row.error->message());
    }
    // Compared whole, without a baseline, because add_request gave this round a fresh outcome and
    // flow_in(Prepared) sends no cancel.
    EXPECT_EQ(cancel_reasons(), row.cancels);

    std::size_t signature_posts = 0;
    for (const auto& r : requests_since(before))
      if (r.target == base_path() + "/signature") ++signature_posts;
    // A refused delivery still counts as one post; a second one would mean that the flow had
    // retried by itself.
    EXPECT_EQ(signature_posts, row.delivered ? 1u : 0u);

    EXPECT_EQ(events_with("operação concluída").size(), row.error ? 0u : 1u);
    for (const auto& e : events->entries())
      EXPECT_EQ(e.message.find(kPin), std::string::npos) << e.message;
  }
}

TEST_F(FlowTest, ACompletedSignatureIsDeliveredKeptAndLogged) {
  SigningFlow flow = flow_in(Kind::Prepared);
  const std::size_t before = service.requests().size();
  events->clear();

  auto completed = flow.sign_and_complete(std::make_shared<SecretString>(kPin));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "signed");
  EXPECT_EQ(completed->signature.sequence, 1u);
  EXPECT_EQ(completed->signature.validation_status, "valid");
  EXPECT_EQ(completed->signature.signer_name, "Titular de Teste");
  ASSERT_EQ(flow.state().kind(), Kind::Completed);
  EXPECT_EQ(flow.state().get_if<FlowState::Completed>()->completed, *completed);
  // The service's own verdict on the signature, apart from the status it reported to the flow.
  EXPECT_EQ(service.outcome(kToken)->signature_valid, true);

  // A 2048-bit key gives 256 signature bytes: 344 Base64 characters, two of them padding.
  const auto sent = requests_since(before);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  const std::string value = body.at("signature_value");
  EXPECT_EQ(value.size(), 344u);
  EXPECT_TRUE(value.ends_with("==")) << value;
  // Rebuilt from the parsed value to show that the body has this one member and no extra
  // whitespace.
  EXPECT_EQ(sent[0].body, R"({"signature_value":")" + value + R"("})");

  const auto done = events_with("operação concluída");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, log::Level::Info);
  EXPECT_EQ(done[0].target, kTarget);
  EXPECT_EQ(field_text(done[0], "status"), "text:signed");
}

TEST_F(FlowTest, AWrongPinMayBeFollowedByTheRightOne) {
  SigningFlow flow = flow_in(Kind::Prepared);
  // Queues one error, so the second attempt falls back to the provider's normal signing.
  provider->next_error(Error::pin_incorrect(false));
  auto wrong = flow.sign_and_complete(std::make_shared<SecretString>("0000"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::PinIncorrect);
  EXPECT_EQ(flow.state().kind(), Kind::Prepared);

  auto right = flow.sign_and_complete(std::make_shared<SecretString>(kPin));
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(flow.state().kind(), Kind::Completed);
  const auto calls = provider->calls();
  // Two calls, each with the PIN typed for it: the flow neither stored the first PIN nor retried
  // with it.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].pin, "0000");
  EXPECT_EQ(calls[1].pin, kPin);
  EXPECT_TRUE(cancel_reasons().empty());
}

// Goes through three failures. After a provider error neither signing nor a new choice is
// possible; after a failed delivery the service hears nothing until cancel().
TEST_F(FlowTest, AFailedSigningIsFinal) {
  SigningFlow locked = flow_in(Kind::Prepared);
  provider->next_error(Error::pin_locked());
  ASSERT_FALSE(locked.sign_and_complete(std::make_shared<SecretString>(kPin)));
  auto again = locked.sign_and_complete(std::make_shared<SecretString>(kPin));
  ASSERT_FALSE(again);
  // This refusal comes from the state check and names "failed"; the provider is not asked again
  // with a locked PIN.
  EXPECT_EQ(again.error(), Error::invalid_state("sign_and_complete em failed"));

  service.add_request(SigningRequest{kToken});
  SigningFlow no_key = flow_in(Kind::Prepared);
  provider->next_error(Error::no_private_key());
  ASSERT_FALSE(no_key.sign_and_complete(std::make_shared<SecretString>(kPin)));
  // Another certificate might have a key, yet choosing needs Fetched, so the way on is a new
  // fetch.
  auto rechoose = no_key.choose_certificate(certificate_of(signer()));
  ASSERT_FALSE(rechoose);
  EXPECT_EQ(rechoose.error(), Error::invalid_state("choose_certificate em failed"));

  // A delivery that failed leaves the service untold until the user cancels.
  service.add_request(SigningRequest{kToken});
  SigningFlow undelivered = flow_in(Kind::Prepared);
  service.script("POST", base_path() + "/signature", Answer::json(503, "<html></html>"));
  ASSERT_FALSE(undelivered.sign_and_complete(std::make_shared<SecretString>(kPin)));
  EXPECT_TRUE(cancel_reasons().empty());
  // cancel() from Failed does send, so this is what finally informs the service, and with the
  // user's reason instead of an error code.
  EXPECT_TRUE(undelivered.cancel());
  EXPECT_EQ(cancel_reasons(), std::vector<std::string>{"user_cancelled"});
}

TEST_F(FlowTest, SigningOutsidePreparedWipesThePinAndDoesNothing) {
  // Prepared is the one state left out, being the only one from which signing may start.
  for (Kind kind : {Kind::Created, Kind::Fetched, Kind::Completed, Kind::Cancelled, Kind::Failed}) {
    const std::string name(FlowState::name(kind));
    SCOPED_TRACE(name);
    SigningFlow flow = flow_in(kind);
    const std::size_t before = service.requests().size();
    const std::size_t calls_before = provider->calls().size();

    auto pin = std::make_shared<SecretString>(kPin);
    auto refused = flow.sign_and_complete(pin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::invalid_state("sign_and_complete em " + name));
    EXPECT_TRUE(pin->empty());
    EXPECT_EQ(pin.use_count(), 1);
    EXPECT_EQ(flow.state().kind(), kind);
    // The state is checked before the provider gets involved, so a misplaced call cannot use up a
    // PIN try on the token.
    EXPECT_EQ(provider->calls().size(), calls_before);
    EXPECT_TRUE(requests_since(before).empty());
  }
}

// ---- a whole operation with the real provider ----

using korvel_sign_core::testing::ScopedEnv;

TEST(FlowEndToEndTest, SignsOnASoftHsmTokenForAServiceOverHttps) {
  std::string why;
  auto token = korvel_test::TokenFixture::make(why);
  // A machine where the token cannot be set up skips the test and shows the reason, instead of
  // failing it.
  if (!token) GTEST_SKIP() << why;
  // Set before the provider exists, because SoftHSM reads this variable to find its configuration
  // and would otherwise not look at the fixture's token.
  ScopedEnv softhsm("SOFTHSM2_CONF", token->softhsm2_conf());

  FakeService service(FakeService::Transport::Https);
  // Makes the client accept the certificate of the test service; without it the TLS handshake
  // would fail as an untrusted peer.
  ScopedEnv trust("SSL_CERT_FILE", service.ca_file());
  service.add_request(SigningRequest{"e2e-Token_1="});

  auto provider = std::make_shared<pkcs11::Pkcs11Provider>(
      std::vector<pkcs11::DiscoveredModule>{{token->module(), "SoftHSM", true}},
      std::vector<pkcs11::MissingModule>{});
  auto listed = provider->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  std::optional<CertificateRef> chosen;
  for (auto& c : *listed)
    if (c.id == token->pf().fingerprint) chosen = c;
  ASSERT_TRUE(chosen) << "the fixture's e-CPF is not listed";

  // Plain HTTP is refused here, so getting past from_url shows that the service's origin is https.
  // The list is empty, which is why the origin is reported as unknown.
  const protocol::OriginPolicy policy{{}, false};
  auto flow =
      SigningFlow::from_url(launch_link(service.origin(), "e2e-Token_1="), policy, provider);
  ASSERT_TRUE(flow) << flow.error();
  EXPECT_TRUE(flow->origin_unknown());
  auto info = flow->fetch();
  ASSERT_TRUE(info) << info.error();
  auto prepared = flow->choose_certificate(*chosen);
  ASSERT_TRUE(prepared) << prepared.error();

  // Here the PIN logs in to the token and the key on it does the signing, whereas the fixture
  // tests sign with an in-memory signer.
  auto completed = flow->sign_and_complete(std::make_shared<SecretString>(token->pin()));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, "signed");
  EXPECT_EQ(flow->state().kind(), Kind::Completed);

  const auto outcome = service.outcome("e2e-Token_1=");
  ASSERT_TRUE(outcome);
  // The service checked the token's signature against the certificate it was sent, which ties both
  // ends of the operation together.
  EXPECT_EQ(outcome->signature_valid, true);
  // Compares just the number of issuers; ChoosingSendsTheCertificateAndItsChainAndPrepares covers
  // their content and order.
  EXPECT_EQ(outcome->chain.size(), chosen->chain.size());
  EXPECT_TRUE(outcome->cancel_reasons.empty());
}

}  // namespace
}  // namespace korvel_sign_core
