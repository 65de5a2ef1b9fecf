// Commands that wait for the open flow hold no thread: while `sign` sits at a slow token, more
// of the operation's commands are parked than there are worker threads, and the commands that
// take no flow lock (an update check over HTTPS among them), like a new link, still answer at
// once; the parked ones then run in the order they came. Also: a blocking job that never runs
// answers "internal".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "pkcs11_fake.hpp"
#include "scoped_env.hpp"
#include "support/fake_app.hpp"
#include "support/pooled_app.hpp"
#include "update_packages.hpp"

namespace {

using korvel_fake_service::Answer;
using korvel_fake_service::FakeService;
using korvel_fake_service::SigningRequest;
using korvel_sign_core::testing::fake_pki;
using korvel_sign_core::testing::FakeModule;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;
using korvel_test::Calls;
using korvel_test::launch_link;
using korvel_test::PooledApp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSignDelayMs = 4000;

// Waits until `done` holds, polling; false when it does not within 20 s.
template <class Pred>
bool eventually(Pred done) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class CommandConcurrencyTest : public ::testing::Test {
 protected:
  TempDir home_{"korvel-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv trusted_env_{"KORVEL_AGENT_TRUSTED", std::nullopt};
  ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", std::nullopt};
  korvel_test::CapturedEvents events;
  FakeModule fake{KORVEL_FAKE_PKCS11};
  FakeService service;  // plain HTTP on loopback: the development policy accepts it
  Calls calls;
};

TEST_F(CommandConcurrencyTest, ParkedFlowCommandsHoldNoThreadAndRunInOrder) {
  const auto& pki = fake_pki();
  fake.configure("slot id=1 label=Lento pin=1234 sign_delay_ms=" + std::to_string(kSignDelayMs) +
                 "\ncert slot=1 der=" + pki.alice.string() +
                 " id=01\nkey slot=1 pem=" + pki.alice_key.string() + " id=01\n");
  service.add_request(SigningRequest{"slow-1"});
  service.add_request(SigningRequest{"slow-2"});
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", true}}, {}, /*dev=*/true),
                /*workers=*/2, /*blocking=*/4);

  // An update server over HTTPS that publishes a newer version.
  FakeService updates{FakeService::Transport::Https};
  ScopedEnv trust{"SSL_CERT_FILE", updates.ca_file()};
  ScopedEnv https_proxy{"https_proxy", std::nullopt};
  ScopedEnv https_proxy_upper{"HTTPS_PROXY", std::nullopt};
  const auto keys = korvel_update_test::make_keys(home_.path(), "updates");
  ASSERT_FALSE(keys.public_b64.empty()) << "minisign could not make a key";
  korvel_updater::UpdaterSettings settings;
  settings.endpoints = {updates.origin() + "/agent/latest.json"};
  settings.pubkey = keys.public_b64;
  settings.current_version = "0.1.3";
  // An installation the updater may replace: only then is the update offered.
  settings.install_dir = home_.path() / "opt" / "korvel-signing-agent";
  settings.executable = "bin/korvel-signing-agent";
  korvel_update_test::write_file(*settings.install_dir / settings.executable, "#!/bin/sh\n",
                                 std::filesystem::perms(0755));
  korvel_update_test::write_file(
      *settings.install_dir / std::string(korvel_updater::kInstallMarker), "marker");
  app.set_updater(settings);
  updates.script(Answer::json(
      200,
      json{{"version", "0.2.0"}, {"url", updates.origin() + "/p"}, {"signature", "c2ln"}}.dump()));

  ASSERT_TRUE(
      calls.call(app, "open_request", {{"url", launch_link(service.origin(), "slow-1")}}).ok);
  ASSERT_TRUE(calls.call(app, "fetch_request").ok);
  auto listed = calls.call(app, "list_certificates");
  ASSERT_TRUE(listed.ok) << listed.json;
  const std::string id = listed.value()[0]["id"];
  ASSERT_TRUE(calls.call(app, "choose_certificate", {{"certId", id}}).ok);
  const auto operation = app.state()->flow.lock()->current;
  auto& flow = operation->flow;

  // sign goes to the token and stays there.
  const auto signing = calls.dispatch(app, "sign", {{"pin", "1234"}});
  ASSERT_TRUE(eventually([&] { return fake.counter("calls:Sign") >= 1; }));

  // More commands for the operation than worker threads, each parked behind the one before.
  const std::vector<std::pair<std::string, json>> queued = {
      {"fetch_request", json::object()},
      {"sign", {{"pin", "1234"}}},
      {"fetch_request", json::object()},
      {"cancel", json::object()},
  };
  ASSERT_GT(queued.size(), app.worker_threads());
  std::vector<std::size_t> parked;
  for (const auto& [name, args] : queued) {
    parked.push_back(calls.dispatch(app, name, args));
    ASSERT_TRUE(eventually([&] { return flow.waiting() == parked.size(); })) << name;
  }

  // The commands that take no flow lock answer at once.
  const auto start = Clock::now();
  auto info = calls.call(app, "agent_info");
  EXPECT_TRUE(info.ok);
  const auto diagnostics = calls.dispatch(app, "diagnostics");
  const auto listing = calls.dispatch(app, "list_certificates");
  const auto rescan = calls.dispatch(app, "rescan_certificates");
  const auto update = calls.dispatch(app, "check_update");
  for (auto index : {diagnostics, listing, rescan, update}) {
    auto answer = calls.wait(index, std::chrono::milliseconds(kSignDelayMs / 2));
    ASSERT_TRUE(answer.has_value()) << "call " << index << " waited for the flow";
    EXPECT_TRUE(answer->ok) << answer->json;
  }
  // Cancelled, the operation has left the slot: a command for it answers at once, and a new
  // link is loaded without waiting for the old operation's signature.
  EXPECT_EQ(calls.call(app, "fetch_request").value()["message"],
            "estado inválido da operação: nenhuma operação aberta");
  ASSERT_TRUE(
      calls.call(app, "open_request", {{"url", launch_link(service.origin(), "slow-2")}}).ok);
  EXPECT_TRUE(calls.call(app, "fetch_request").ok);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kSignDelayMs / 2));
  EXPECT_FALSE(calls.answered(signing));
  EXPECT_EQ(flow.waiting(), queued.size());
  auto report = calls.wait(diagnostics)->value();
  ASSERT_EQ(report["tokens"].size(), 1u);
  EXPECT_EQ(report["tokens"][0]["label"], "Lento");
  EXPECT_EQ(calls.wait(update)->value()["version"], "0.2.0");

  // Then sign ends, and the parked commands run one after the other, in order.
  for (auto index : parked) ASSERT_TRUE(calls.wait(index).has_value());
  std::vector<std::size_t> flow_order;
  for (auto index : calls.order()) {
    if (index == signing || std::find(parked.begin(), parked.end(), index) != parked.end()) {
      flow_order.push_back(index);
    }
  }
  std::vector<std::size_t> expected{signing};
  expected.insert(expected.end(), parked.begin(), parked.end());
  EXPECT_EQ(flow_order, expected);

  EXPECT_TRUE(calls.wait(signing)->ok) << calls.wait(signing)->json;
  EXPECT_EQ(service.outcome("slow-1")->signature_valid, true);
  EXPECT_TRUE(calls.wait(parked[0])->ok);  // fetched again after completion
  EXPECT_EQ(calls.wait(parked[1])->value()["message"],
            "estado inválido da operação: sign_and_complete em fetched");
  // Queued before "Cancelar" but after the cancellation was asked for: no exchange starts.
  EXPECT_EQ(calls.wait(parked[2])->value()["message"],
            "estado inválido da operação: a operação foi cancelada");
  EXPECT_EQ(calls.wait(parked[3])->json, "null");
  ASSERT_TRUE(korvel_test::cancellations_sent(*app.state()));
  EXPECT_EQ(service.outcome("slow-1")->cancel_reasons, std::vector<std::string>{"user_cancelled"});
  EXPECT_EQ(service.outcome("slow-2")->fetches, 1u);
  EXPECT_EQ(flow.waiting(), 0u);
}

TEST_F(CommandConcurrencyTest, AChoiceListedWhileItsOperationWasReplacedTouchesNothing) {
  const auto& pki = fake_pki();
  fake.configure(
      "slot id=1 label=Lento pin=1234 find_delay_ms=1500\ncert slot=1 der=" + pki.alice.string() +
      " id=01\nkey slot=1 pem=" + pki.alice_key.string() + " id=01\n");
  service.add_request(SigningRequest{"choice-a"});
  service.add_request(SigningRequest{"choice-b"});
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", true}}, {}, /*dev=*/true));
  ASSERT_TRUE(
      calls.call(app, "open_request", {{"url", launch_link(service.origin(), "choice-a")}}).ok);
  ASSERT_TRUE(calls.call(app, "fetch_request").ok);
  auto listed = calls.call(app, "list_certificates");
  ASSERT_TRUE(listed.ok) << listed.json;
  const std::string id = listed.value()[0]["id"];

  // The choice for A (sent without a number: bound to A as it arrives) reads the slow token
  // while link B replaces A and is loaded.
  const auto choosing = calls.dispatch(app, "choose_certificate", {{"certId", id}});
  auto opened =
      calls.call(app, "open_request", {{"url", launch_link(service.origin(), "choice-b")}});
  ASSERT_TRUE(opened.ok) << opened.json;
  const auto b = opened.value()["operation"].get<std::uint64_t>();
  ASSERT_TRUE(calls.call(app, "fetch_request", {{"operation", b}}).ok);
  ASSERT_FALSE(calls.answered(choosing)) << "the listing was not slow enough to show the race";

  EXPECT_EQ(calls.wait(choosing)->code(), "invalid_state");
  EXPECT_FALSE(service.outcome("choice-b")->certificate_pem.has_value());
  EXPECT_FALSE(service.outcome("choice-a")->certificate_pem.has_value());
  // B's own choice then goes through.
  auto chosen = calls.call(app, "choose_certificate", {{"certId", id}, {"operation", b}});
  EXPECT_TRUE(chosen.ok) << chosen.json;
  EXPECT_TRUE(service.outcome("choice-b")->certificate_pem.has_value());
}

TEST_F(CommandConcurrencyTest, LinksTakeEffectInTheOrderTheyArrived) {
  fake.configure("slot id=1 label=Token pin=1234\n");
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", true}}, {}, /*dev=*/true),
                /*workers=*/4);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A long link followed by a short one: the long one takes longer to read.
    const std::string first = "long-" + std::to_string(round) + std::string(2000, 'x');
    const std::string second = "short-" + std::to_string(round);
    service.add_request(SigningRequest{first});
    service.add_request(SigningRequest{second});
    const auto a =
        calls.dispatch(app, "open_request", {{"url", launch_link(service.origin(), first)}});
    const auto b =
        calls.dispatch(app, "open_request", {{"url", launch_link(service.origin(), second)}});
    ASSERT_TRUE(calls.wait(a).has_value() && calls.wait(b).has_value());
    ASSERT_TRUE(calls.wait(b)->ok) << calls.wait(b)->json;
    // The earlier link either lost its turn or was replaced at once.
    const auto lost = calls.wait(a);
    EXPECT_TRUE(lost->ok || lost->code() == "invalid_state") << lost->json;
    ASSERT_TRUE(calls.call(app, "fetch_request").ok);
    EXPECT_EQ(service.outcome(second)->fetches, 1u);
    EXPECT_EQ(service.outcome(first)->fetches, 0u);
    ASSERT_TRUE(korvel_test::cancellations_sent(*app.state()));
    EXPECT_EQ(service.outcome(first)->cancel_reasons,
              lost->ok ? std::vector<std::string>{"user_cancelled"} : std::vector<std::string>{});
  }
}

TEST_F(CommandConcurrencyTest, AHungDriverDelaysTheTokensCommandsOnly) {
  // Every blocking thread waits on a module whose C_Initialize hangs.
  fake.configure("module init_delay_ms=6000\nslot id=1 label=Token pin=1234\n");
  service.add_request(SigningRequest{"hung-1"});
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", true}}, {}, /*dev=*/true),
                /*workers=*/2, /*blocking=*/4);
  ASSERT_TRUE(
      calls.call(app, "open_request", {{"url", launch_link(service.origin(), "hung-1")}}).ok);
  std::vector<std::size_t> listings;
  for (int i = 0; i < 4; ++i) listings.push_back(calls.dispatch(app, "list_certificates"));
  ASSERT_TRUE(eventually([&] { return fake.counter("calls:Initialize") >= 1; }));

  const auto start = Clock::now();
  for (const auto& name : {"fetch_request", "check_update", "cancel"}) {
    SCOPED_TRACE(name);
    auto answer = calls.wait(calls.dispatch(app, name), std::chrono::seconds(2));
    ASSERT_TRUE(answer.has_value()) << "waited for the driver";
    EXPECT_TRUE(answer->ok) << answer->json;
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  for (auto index : listings) EXPECT_FALSE(calls.answered(index));
  ASSERT_TRUE(korvel_test::cancellations_sent(*app.state()));
  EXPECT_EQ(service.outcome("hung-1")->cancel_reasons, std::vector<std::string>{"user_cancelled"});
}

TEST_F(CommandConcurrencyTest, ABlockingJobThatNeverRunsAnswersInternal) {
  fake.configure("slot id=1 label=Token pin=1234\n");
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", true}}, {}, /*dev=*/true));
  app.drop_blocking = true;
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"list_certificates", json::object()},
                                                 {"rescan_certificates", json::object()},
                                                 {"diagnostics", json::object()},
                                                 {"choose_certificate", {{"certId", "00"}}}}) {
    SCOPED_TRACE(name);
    auto answer = calls.call(app, name, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"({"code":"internal","message":"task was cancelled","reason":null})");
  }
  EXPECT_TRUE(events->events().empty());
  // A flow command whose work is dropped lets the operation go for the next one.
  app.drop_blocking = false;
  service.add_request(SigningRequest{"dropped-1"});
  ASSERT_TRUE(
      calls.call(app, "open_request", {{"url", launch_link(service.origin(), "dropped-1")}}).ok);
  app.drop_blocking = true;
  EXPECT_FALSE(calls.call(app, "fetch_request").ok);
  app.drop_blocking = false;
  EXPECT_TRUE(calls.call(app, "fetch_request").ok);
}

}  // namespace
