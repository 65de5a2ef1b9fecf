// The signing commands through the dispatcher, against a SoftHSM2 token and the fake signing
// service over loopback HTTPS: the whole road from the launch link to the signature, a wrong
// then a right PIN, replacing an open flow, cancelling in each state, the answers of an empty
// slot, and remembering an origin.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "korvel_sign_core/log.hpp"
#include "support/fake_app.hpp"
#include "support/pooled_app.hpp"
#include "token_fixture.hpp"

namespace {

namespace pkcs11 = korvel_sign_core::pkcs11;
using korvel_fake_service::FakeService;
using korvel_fake_service::SigningRequest;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;
using korvel_test::Calls;
using korvel_test::CapturedEvents;
using korvel_test::launch_link;
using korvel_test::PooledApp;
using korvel_test::TokenFixture;
using json = nlohmann::json;

constexpr char kCommands[] = "korvel_signing_agent_lib::commands";
constexpr char kNoOperation[] = "estado inválido da operação: nenhuma operação aberta";

class SigningCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = new std::string();
    fixture_ = TokenFixture::make(*skip_reason_).release();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete skip_reason_;
    fixture_ = nullptr;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (fixture_ == nullptr) GTEST_SKIP() << *skip_reason_;
    softhsm_.emplace("SOFTHSM2_CONF", fixture_->softhsm2_conf());
    trust_.emplace("SSL_CERT_FILE", service.ca_file());
    app = std::make_unique<PooledApp>(
        korvel_test::state_with({{fixture_->module(), "SoftHSM2", true}}));
  }
  void TearDown() override { app.reset(); }

  static const TokenFixture& token() { return *fixture_; }

  // Serves a request under `name` and answers the link to it.
  std::string serve(const std::string& name, SigningRequest request = {}) {
    request.token = name;
    service.add_request(std::move(request));
    return launch_link(service.origin(), name);
  }
  korvel_test::Answer call(const std::string& name, json args = json::object()) {
    return calls.call(*app, name, std::move(args));
  }
  // open_request, fetch_request and choose_certificate of the e-CPF: the flow "prepared".
  void prepare(const std::string& link) {
    ASSERT_TRUE(call("open_request", {{"url", link}}).ok);
    ASSERT_TRUE(call("fetch_request").ok);
    auto chosen = call("choose_certificate", {{"certId", token().pf().fingerprint}});
    ASSERT_TRUE(chosen.ok) << chosen.json;
  }
  // What the service received, once the cancellations sent in the background have ended.
  std::vector<std::string> cancel_reasons(const std::string& name) const {
    EXPECT_TRUE(korvel_test::cancellations_sent(*app->state()));
    return service.outcome(name).value().cancel_reasons;
  }

  TempDir home_{"korvel-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv trusted_env_{"KORVEL_AGENT_TRUSTED", std::nullopt};
  ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", std::nullopt};
  std::optional<ScopedEnv> softhsm_, trust_;
  CapturedEvents events;
  FakeService service{FakeService::Transport::Https};
  Calls calls;
  std::unique_ptr<PooledApp> app;

 private:
  static inline TokenFixture* fixture_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
};

TEST_F(SigningCommandsTest, TheWholeRoadWithAWrongThenTheRightPin) {
  const std::string link = serve("road-1");

  auto opened = call("open_request", {{"url", link}});
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(opened.json,
            R"({"origin":")" + service.origin() + R"(","origin_known":false,"operation":1})");

  auto fetched = call("fetch_request");
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(fetched.json,
            R"({"request_id":"req-1","status":"pending","expires_at":"2030-01-01T00:00:00Z",)"
            R"("document":{"name":"contrato.pdf","version_number":1},)"
            R"("project":{"name":"Projeto de Teste"},"user":{"name":"Usuária de Teste"},)"
            R"("meaning":"Aprovação","agent":null})");

  auto listed = call("list_certificates");
  ASSERT_TRUE(listed.ok) << listed.json;
  const json views = listed.value();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["id"], token().pj().fingerprint);
  EXPECT_EQ(views[1]["id"], token().pf().fingerprint);

  auto chosen = call("choose_certificate", {{"certId", token().pf().fingerprint}});
  ASSERT_TRUE(chosen.ok) << chosen.json;
  EXPECT_EQ(chosen.json,
            R"({"signer_name":"Titular de Teste","policy_id":"AD-RB","bytes_to_sign_len":64})");

  const std::string wrong_pin = "wrong-" + token().pin() + "-pin";
  auto refused = call("sign", {{"pin", wrong_pin}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"({"code":"pin_incorrect","message":"PIN incorreto","reason":null})");
  EXPECT_FALSE(service.outcome("road-1")->signature_valid.has_value());

  // Still "prepared": no second choice needed.
  auto signed_ = call("sign", {{"pin", token().pin()}, {"extra", 1}});
  ASSERT_TRUE(signed_.ok) << signed_.json;
  EXPECT_EQ(signed_.json,
            R"({"status":"signed","signature":{"sequence":1,"validation_status":"valid",)"
            R"("signer_name":"FULANO DE TAL:12345678909"}})");
  const auto outcome = service.outcome("road-1");
  EXPECT_EQ(outcome->signature_valid, true);
  EXPECT_EQ(outcome->chain.size(), 2u);
  EXPECT_TRUE(outcome->cancel_reasons.empty());

  // A completed flow refuses another signature and stays for cancel to take away, which tells
  // the service nothing.
  auto again = call("sign", {{"pin", token().pin()}});
  EXPECT_EQ(again.value()["message"],
            "estado inválido da operação: sign_and_complete em completed");
  EXPECT_EQ(call("cancel").json, "null");
  EXPECT_TRUE(cancel_reasons("road-1").empty());
  EXPECT_EQ(call("fetch_request").value()["message"], kNoOperation);

  bool completed_logged = false;
  for (const auto& e : events->events()) {
    // The PIN, right or wrong, is in no event.
    EXPECT_EQ(e.message.find(token().pin()), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(wrong_pin), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) {
      EXPECT_EQ(value.find(token().pin()), std::string::npos) << name;
    }
    if (e.message == "assinatura concluída pela interface") {
      completed_logged = true;
      EXPECT_EQ(e.target, kCommands);
      EXPECT_EQ(e.fields.at("status"), "signed");
    }
    if (e.message == "operação falhou: PIN incorreto") {
      EXPECT_EQ(e.level, korvel_sign_core::log::Level::Warn);
      EXPECT_EQ(e.fields.at("code"), "pin_incorrect");
      EXPECT_EQ(e.fields.count("reason"), 0u);
    }
  }
  EXPECT_TRUE(completed_logged);
}

// A flow command starts on the pool where its work runs and does that work there, on the same
// thread when the flow is free: no worker hands it on. Only choose_certificate goes from the
// token's pool (its listing) to the network's (the exchange).
TEST_F(SigningCommandsTest, EachCommandIsHandedToOnePoolPerKindOfWork) {
  struct Step {
    std::string command;
    json args;
    std::size_t workers, blocking, network;
  };
  const std::vector<Step> steps = {
      {"open_request", {{"url", serve("hops-1")}}, 1, 0, 0},
      {"fetch_request", json::object(), 0, 0, 1},
      {"list_certificates", json::object(), 0, 1, 0},
      {"choose_certificate", {{"certId", token().pf().fingerprint}}, 0, 1, 1},
      {"sign", {{"pin", token().pin()}}, 0, 1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    const std::size_t workers = app->worker_jobs;
    const std::size_t blocking = app->blocking_jobs();
    const std::size_t network = app->network_jobs();
    auto answer = call(step.command, step.args);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(app->worker_jobs - workers, step.workers);
    EXPECT_EQ(app->blocking_jobs() - blocking, step.blocking);
    EXPECT_EQ(app->network_jobs() - network, step.network);
  }
  EXPECT_EQ(service.outcome("hops-1")->signature_valid, true);
}

// The connections of an operation stay open while it goes on and close once it has ended, not
// when the next link replaces it.
TEST_F(SigningCommandsTest, AnEndedOperationClosesItsConnections) {
  prepare(serve("closing-1"));
  EXPECT_GT(service.open_connections(), 0u);
  ASSERT_TRUE(call("sign", {{"pin", token().pin()}}).ok);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (service.open_connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(service.open_connections(), 0u);
  EXPECT_EQ(service.connections(), 3u);
  EXPECT_EQ(service.outcome("closing-1")->signature_valid, true);
}

TEST_F(SigningCommandsTest, AnEmptySlotAnswersEachCommandInItsWay) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"fetch_request", json::object()},
           {"sign", {{"pin", token().pin()}}},
           {"choose_certificate", {{"certId", token().pf().fingerprint}}}}) {
    SCOPED_TRACE(name);
    auto answer = call(name, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"code":"invalid_state","message":")" + std::string(kNoOperation) +
                               R"(","reason":null})");
  }
  EXPECT_EQ(call("cancel").json, "null");

  // The listing comes first: an id that no token holds is reported as such.
  auto unknown = call("choose_certificate", {{"certId", std::string(64, '0')}});
  EXPECT_EQ(unknown.value()["code"], "certificate_not_found");
  EXPECT_EQ(unknown.value()["message"],
            "certificado não encontrado no token: o token foi removido?");

  // Argument failures are plain text and change nothing.
  auto no_pin = call("sign", json::object());
  EXPECT_FALSE(no_pin.ok);
  EXPECT_EQ(no_pin.value(),
            "invalid args `pin` for command `sign`: command sign missing required key pin");
  auto null_url = call("open_request", {{"url", nullptr}});
  EXPECT_EQ(null_url.value(),
            "invalid args `url` for command `open_request`: invalid type: null, expected a "
            "string");
}

TEST_F(SigningCommandsTest, OpeningAnotherRequestCancelsAPreparedFlowButNotACompletedOne) {
  const std::string first = serve("replace-1"), second = serve("replace-2"),
                    third = serve("replace-3");
  prepare(first);
  auto opened = call("open_request", {{"url", second}});
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(cancel_reasons("replace-1"), std::vector<std::string>{"user_cancelled"});

  // The new flow is the one in the slot.
  ASSERT_TRUE(call("fetch_request").ok);
  EXPECT_EQ(service.outcome("replace-2")->fetches, 1u);
  auto chosen = call("choose_certificate", {{"certId", token().pj().fingerprint}});
  ASSERT_TRUE(chosen.ok) << chosen.json;
  ASSERT_TRUE(call("sign", {{"pin", token().pin()}}).ok);

  auto replaced_warnings = [&] {
    int n = 0;
    for (const auto& m : events->messages()) {
      n += m == "operação anterior substituída; cancelando no servidor";
    }
    return n;
  };
  EXPECT_EQ(replaced_warnings(), 1);
  ASSERT_TRUE(call("open_request", {{"url", third}}).ok);
  EXPECT_EQ(replaced_warnings(), 1);
  EXPECT_TRUE(cancel_reasons("replace-2").empty());

  // A refused link leaves the open flow as it was.
  auto refused = call("open_request", {{"url", "korvel-sign://sign?request=x"}});
  EXPECT_EQ(refused.code(), "invalid_launch_url");
  auto plain = call("open_request", {{"url", launch_link("http://127.0.0.1:1", "x")}});
  EXPECT_EQ(plain.code(), "origin_not_allowed");
  EXPECT_TRUE(call("fetch_request").ok);
  EXPECT_EQ(service.outcome("replace-3")->fetches, 1u);
}

TEST_F(SigningCommandsTest, ACommandForAReplacedOperationTouchesNothing) {
  const std::string first = serve("bound-1"), second = serve("bound-2");
  prepare(first);
  auto opened = call("open_request", {{"url", second}});
  ASSERT_TRUE(opened.ok) << opened.json;
  const auto operation = opened.value()["operation"].get<std::uint64_t>();
  const auto old = operation - 1;

  const std::string replaced =
      R"({"code":"invalid_state","message":"estado inválido da operação: a operação foi )"
      R"(substituída por outra","reason":null})";
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"fetch_request", {{"operation", old}}},
           {"choose_certificate", {{"certId", token().pf().fingerprint}, {"operation", old}}},
           {"sign", {{"pin", token().pin()}, {"operation", old}}},
           {"cancel", {{"operation", old}}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, args).json, replaced);
  }
  const auto outcome = service.outcome("bound-2");
  EXPECT_EQ(outcome->fetches, 0u);
  EXPECT_FALSE(outcome->certificate_pem.has_value());
  EXPECT_TRUE(cancel_reasons("bound-2").empty());

  // The new operation's own commands go through.
  ASSERT_TRUE(call("fetch_request", {{"operation", operation}}).ok);
  auto chosen =
      call("choose_certificate", {{"certId", token().pf().fingerprint}, {"operation", operation}});
  ASSERT_TRUE(chosen.ok) << chosen.json;

  // An "operation" that is not a number is an argument error, and changes nothing.
  auto malformed = call("cancel", {{"operation", "1"}});
  EXPECT_EQ(malformed.value(),
            "invalid args `operation` for command `cancel`: invalid type: string \"1\", "
            "expected an unsigned integer");
  EXPECT_TRUE(call("sign", {{"pin", token().pin()}, {"operation", operation}}).ok);
}

TEST_F(SigningCommandsTest, TheSameLinkTwiceChangesNothing) {
  const std::string link = serve("twice-1");
  prepare(link);

  // A double click in the browser: the link arrives twice more.
  auto again = call("open_request", {{"url", link}});
  auto third = call("open_request", {{"url", link}});
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(again.value()["operation"], 1);
  EXPECT_EQ(third.value()["operation"], 1);
  EXPECT_TRUE(cancel_reasons("twice-1").empty());
  EXPECT_EQ(service.outcome("twice-1")->fetches, 1u);
  // Still prepared: the signature the user is about to confirm goes through.
  auto signed_ = call("sign", {{"pin", token().pin()}, {"operation", 1}});
  EXPECT_TRUE(signed_.ok) << signed_.json;
  EXPECT_EQ(service.outcome("twice-1")->signature_valid, true);

  // Once completed, the same link opens a new operation (the service decides what it is worth).
  auto after = call("open_request", {{"url", link}});
  EXPECT_EQ(after.value()["operation"], 4);
  EXPECT_TRUE(cancel_reasons("twice-1").empty());
}

TEST_F(SigningCommandsTest, CancelInEachStateEmptiesTheSlot) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // after open_request
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"created", {}, {"user_cancelled"}},
      {"fetched", {"fetch"}, {"user_cancelled"}},
      {"prepared", {"fetch", "choose"}, {"user_cancelled"}},
      {"completed", {"fetch", "choose", "sign"}, {}},
      // A refused algorithm fails the flow and tells the service; the user's cancel follows.
      {"failed", {"fetch", "choose-fails"}, {"server", "user_cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRequest request;
    if (c.name == std::string("failed")) request.algorithm = "RSA_SHA512";
    const std::string name = std::string("cancel-") + c.name;
    ASSERT_TRUE(call("open_request", {{"url", serve(name, request)}}).ok);
    for (const auto& step : c.steps) {
      if (step == "fetch") {
        ASSERT_TRUE(call("fetch_request").ok);
      }
      if (step == "choose") {
        ASSERT_TRUE(call("choose_certificate", {{"certId", token().pf().fingerprint}}).ok);
      }
      if (step == "choose-fails") {
        auto failed = call("choose_certificate", {{"certId", token().pf().fingerprint}});
        EXPECT_EQ(failed.json,
                  R"({"code":"server","message":"o servidor pediu RSA_SHA512, mas o Agent só )"
                  R"(produz RSA_SHA256","reason":"unsupported_algorithm"})");
      }
      if (step == "sign") {
        ASSERT_TRUE(call("sign", {{"pin", token().pin()}}).ok);
      }
    }
    auto cancelled = call("cancel");
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.json, "null");
    EXPECT_EQ(cancel_reasons(name), c.reasons);
    EXPECT_EQ(call("fetch_request").value()["message"], kNoOperation);
  }
}

TEST_F(SigningCommandsTest, AnOriginTrustedOnceIsKnownToTheNextRequest) {
  const std::string link = serve("trust-1");
  auto before = call("open_request", {{"url", link}});
  EXPECT_EQ(before.value()["origin_known"], false);

  auto trusted = call("trust_origin", {{"origin", service.origin() + "/"}});
  ASSERT_TRUE(trusted.ok) << trusted.json;
  EXPECT_EQ(trusted.json, "null");
  bool logged = false;
  for (const auto& e : events->events()) {
    if (e.message != "origem memorizada") continue;
    logged = true;
    EXPECT_EQ(e.target, kCommands);
    EXPECT_EQ(e.fields.at("origin"), service.origin() + "/");  // as received
  }
  EXPECT_TRUE(logged);

  auto after = call("open_request", {{"url", link}});
  ASSERT_TRUE(after.ok) << after.json;
  // The same request, still open: the same operation, its origin judged afresh.
  EXPECT_EQ(after.json,
            R"({"origin":")" + service.origin() + R"(","origin_known":true,"operation":1})");

  // Plain HTTP is never stored.
  auto refused = call("trust_origin", {{"origin", "http://example.com"}});
  EXPECT_EQ(refused.code(), "origin_not_allowed");
  auto info = call("agent_info");
  EXPECT_EQ(info.value()["known_origins"],
            json({"https://assinatura.korvel.com.br", service.origin()}));
}

}  // namespace
