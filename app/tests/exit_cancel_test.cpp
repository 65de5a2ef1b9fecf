// The operation left open when the window closes, through the commands as the shell runs them
// (real pools, the fake PKCS#11 module, the fake signing service on loopback): an open operation
// is cancelled once with the user's reason, a finished one is left alone, a running sign is
// waited for and never cancelled, a slot that comes after the deadline sends nothing, and a
// service that does not answer cannot keep the program past its deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "korvel_signing_agent_lib/commands/exit_cancel.hpp"
#include "pkcs11_fake.hpp"
#include "scoped_env.hpp"
#include "support/fake_app.hpp"
#include "support/pooled_app.hpp"

namespace {

using korvel_fake_service::Answer;
using korvel_fake_service::FakeService;
using korvel_fake_service::SigningRequest;
using korvel_sign_core::FlowState;
using korvel_sign_core::testing::fake_pki;
using korvel_sign_core::testing::FakeModule;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;
using korvel_signing_agent_lib::cancel_open_flow_at_exit;
using korvel_test::Calls;
using korvel_test::launch_link;
using korvel_test::PooledApp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kCancelling[] = "janela fechada com a operação aberta; cancelando no servidor";
constexpr char kTooLate[] = "operação aberta não cancelada no servidor: o tempo de saída acabou";

// Counts the calls of the exit's `done` and lets the test wait for the first.
class Done {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++calls_;
      at_ = Clock::now();
      called_.notify_all();
    };
  }
  // When `done` was first called, or nothing when it was not within `timeout`.
  std::optional<Clock::time_point> wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!called_.wait_for(lock, timeout, [this] { return calls_ > 0; })) return std::nullopt;
    return at_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable called_;
  int calls_ = 0;
  Clock::time_point at_;
};

class ExitCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = fake_pki();
    fake.configure("slot id=1 label=Token pin=1234 sign_delay_ms=" + std::to_string(sign_delay_) +
                   "\ncert slot=1 der=" + pki.alice.string() +
                   " id=01\nkey slot=1 pem=" + pki.alice_key.string() + " id=01\n");
    app = std::make_unique<PooledApp>(
        korvel_test::state_with({{fake.path(), "Fake", true}}, {}, /*dev=*/true));
  }
  // A request the service still holds back (a stalled exchange) ends with the service, so that
  // the pools let go at once.
  void TearDown() override {
    service.stop();
    app.reset();
  }

  korvel_test::Answer call(const std::string& name, json args = json::object()) {
    return calls.call(*app, name, std::move(args));
  }
  // A new request of the service, carried up to `stage`: "created", "fetched", "prepared" or
  // "completed".
  void open_to(const std::string& token, const std::string& stage) {
    service.add_request(SigningRequest{token});
    ASSERT_TRUE(call("open_request", {{"url", launch_link(service.origin(), token)}}).ok);
    if (stage == "created") return;
    ASSERT_TRUE(call("fetch_request").ok);
    if (stage == "fetched") return;
    auto listed = call("list_certificates");
    ASSERT_TRUE(listed.ok) << listed.json;
    auto chosen = call("choose_certificate", {{"certId", listed.value()[0]["id"]}});
    ASSERT_TRUE(chosen.ok) << chosen.json;
    if (stage == "prepared") return;
    auto signed_ = call("sign", {{"pin", "1234"}});
    ASSERT_TRUE(signed_.ok) << signed_.json;
  }
  // What the service received, once the cancellations sent in the background have ended.
  std::vector<std::string> cancel_reasons(const std::string& token) const {
    EXPECT_TRUE(korvel_test::cancellations_sent(*app->state()));
    return service.outcome(token).value().cancel_reasons;
  }
  // The window closes: the exit step with a deadline `limit` from now; waits for its `done`.
  std::optional<Clock::time_point> close_window(std::chrono::milliseconds limit = 5s) {
    Done done;
    cancel_open_flow_at_exit(*app, Clock::now() + limit, done.callback());
    auto at = done.wait();
    EXPECT_EQ(done.calls(), 1);
    return at;
  }
  // The open operation's flow, held by the test once the command that answered last has let
  // it go (the operation is kept alive with it).
  struct FlowHold {
    std::shared_ptr<korvel_signing_agent_lib::Operation> operation;
    korvel_signing_agent_lib::AsyncMutex<korvel_signing_agent_lib::HeldFlow>::Guard guard;
  };
  std::optional<FlowHold> hold_slot() {
    auto operation = app->state()->flow.lock()->current;
    if (!operation) return std::nullopt;
    auto guard = operation->flow.try_lock();
    for (const auto until = Clock::now() + 10s; !guard && Clock::now() < until;) {
      std::this_thread::sleep_for(2ms);
      guard = operation->flow.try_lock();
    }
    if (!guard) {
      ADD_FAILURE() << "the flow is still held";
      return std::nullopt;
    }
    return FlowHold{std::move(operation), std::move(*guard)};
  }
  // The state of the open operation's flow, once the command that answered last has let it go.
  std::optional<FlowState::Kind> slot_kind() {
    auto held = hold_slot();
    if (!held || !*held->guard) return std::nullopt;
    return (*held->guard)->state().kind();
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& m : events->messages()) n += m == message;
    return n;
  }

  int sign_delay_ = 0;
  TempDir home_{"korvel-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv trusted_env_{"KORVEL_AGENT_TRUSTED", std::nullopt};
  ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", std::nullopt};
  korvel_test::CapturedEvents events;
  FakeModule fake{KORVEL_FAKE_PKCS11};
  FakeService service;  // plain HTTP on loopback: the development policy accepts it
  Calls calls;
  std::unique_ptr<PooledApp> app;
};

TEST_F(ExitCancelTest, AnOpenOperationIsCancelledOnceWithTheUsersReason) {
  for (const std::string stage : {"created", "fetched", "prepared"}) {
    SCOPED_TRACE(stage);
    open_to("open-" + stage, stage);
    ASSERT_TRUE(close_window().has_value());
    EXPECT_EQ(cancel_reasons("open-" + stage), std::vector<std::string>{"user_cancelled"});
    EXPECT_EQ(slot_kind(), std::nullopt) << "the slot is emptied";
    // A cancel that comes after it (a command parked before the window closed) sends nothing.
    EXPECT_EQ(call("cancel").json, "null");
    EXPECT_EQ(cancel_reasons("open-" + stage), std::vector<std::string>{"user_cancelled"});
  }
  EXPECT_EQ(count(kCancelling), 3u);
}

TEST_F(ExitCancelTest, AFinishedOperationOrAnEmptySlotSendsNothing) {
  ASSERT_TRUE(close_window().has_value()) << "nothing ever opened";

  open_to("done-1", "completed");
  ASSERT_TRUE(close_window().has_value());
  EXPECT_TRUE(cancel_reasons("done-1").empty());
  EXPECT_EQ(slot_kind(), FlowState::Kind::Completed);

  // "Cancelar", then the window closes: the one cancellation is the command's.
  open_to("cancel-1", "prepared");
  EXPECT_EQ(call("cancel").json, "null");
  ASSERT_TRUE(close_window().has_value());
  EXPECT_EQ(cancel_reasons("cancel-1"), std::vector<std::string>{"user_cancelled"});

  // A failed operation was told to the service with its own reason already.
  open_to("failed-1", "fetched");
  service.script("POST", "/api/signing-agent/requests/failed-1/certificate",
                 Answer::json(500, R"({"reason":"boom","error":"falhou"})"));
  auto listed = call("list_certificates");
  ASSERT_FALSE(call("choose_certificate", {{"certId", listed.value()[0]["id"]}}).ok);
  ASSERT_EQ(slot_kind(), FlowState::Kind::Failed);
  ASSERT_TRUE(close_window().has_value());
  EXPECT_EQ(cancel_reasons("failed-1"), std::vector<std::string>{"server"});

  EXPECT_EQ(count(kCancelling), 0u);
}

class ExitCancelSlowTokenTest : public ExitCancelTest {
 protected:
  ExitCancelSlowTokenTest() { sign_delay_ = 1500; }
};

TEST_F(ExitCancelSlowTokenTest, ARunningSignIsWaitedForAndNeverCancelled) {
  open_to("busy-1", "prepared");
  const auto signing = calls.dispatch(*app, "sign", {{"pin", "1234"}});
  const auto until = Clock::now() + 10s;
  while (fake.counter("calls:Sign") < 1u && Clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_GE(fake.counter("calls:Sign"), 1u);

  Done done;
  const auto closed = Clock::now();
  cancel_open_flow_at_exit(*app, closed + 5s, done.callback());
  EXPECT_EQ(app->state()->flow.lock()->current->flow.waiting(), 1u)
      << "parked behind sign, holding no thread";
  const auto at = done.wait();
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(calls.answered(signing)) << "done came before sign had ended";
  EXPECT_TRUE(calls.wait(signing)->ok) << calls.wait(signing)->json;
  EXPECT_LT(*at - closed, 5s);
  EXPECT_EQ(service.outcome("busy-1")->signature_valid, true);
  EXPECT_TRUE(cancel_reasons("busy-1").empty());
  EXPECT_EQ(slot_kind(), FlowState::Kind::Completed);
}

TEST_F(ExitCancelTest, TheSlotComingAfterTheDeadlineSendsNothing) {
  open_to("late-1", "prepared");
  open_to("late-2", "prepared");  // late-1 is replaced and cancelled by open_request
  ASSERT_EQ(cancel_reasons("late-1"), std::vector<std::string>{"user_cancelled"});
  // A command holds the open operation past the deadline.
  auto held = hold_slot();
  ASSERT_TRUE(held.has_value());
  Done done;
  cancel_open_flow_at_exit(*app, Clock::now() + 200ms, done.callback());
  EXPECT_FALSE(done.wait(400ms).has_value()) << "done while the slot was still held";
  held.reset();
  ASSERT_TRUE(done.wait().has_value());
  EXPECT_TRUE(cancel_reasons("late-2").empty());
  EXPECT_EQ(slot_kind(), FlowState::Kind::Prepared);
  EXPECT_EQ(count(kTooLate), 1u);

  // Released within the deadline instead, the operation is cancelled.
  held = hold_slot();
  ASSERT_TRUE(held.has_value());
  Done in_time;
  cancel_open_flow_at_exit(*app, Clock::now() + 5s, in_time.callback());
  std::this_thread::sleep_for(200ms);
  held.reset();
  ASSERT_TRUE(in_time.wait().has_value());
  EXPECT_EQ(cancel_reasons("late-2"), std::vector<std::string>{"user_cancelled"});
}

TEST_F(ExitCancelTest, AServiceThatDoesNotAnswerCannotHoldTheExitPastItsDeadline) {
  open_to("mute-1", "fetched");
  service.script("POST", "/api/signing-agent/requests/mute-1/cancel", Answer::silence());
  const auto closed = Clock::now();
  const auto at = close_window(1s);
  ASSERT_TRUE(at.has_value());
  EXPECT_LT(*at - closed, 3s);
  EXPECT_GE(*at - closed, 900ms);
  std::size_t posted = 0;
  for (const auto& r : service.requests()) posted += r.target.ends_with("/mute-1/cancel");
  EXPECT_EQ(posted, 1u);
  bool warned = false;
  for (const auto& m : events->messages()) {
    warned = warned || m.starts_with("cancel no servidor falhou: ");
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(slot_kind(), std::nullopt);
}

TEST_F(ExitCancelTest, CancelAnswersAtOnceAndTheExitWaitsForItsRequestWithinTheBound) {
  open_to("gone-1", "fetched");
  service.script("POST", "/api/signing-agent/requests/gone-1/cancel", Answer::silence());
  const auto asked = Clock::now();
  EXPECT_EQ(call("cancel").json, "null");
  EXPECT_LT(Clock::now() - asked, 1s) << "cancel waited for the service";
  EXPECT_EQ(slot_kind(), std::nullopt) << "the operation left the slot";

  // The window closes at once; the exit waits for the cancellation under way, which ends with
  // its own bound of five seconds from the click.
  const auto at = close_window();
  ASSERT_TRUE(at.has_value());
  EXPECT_GE(*at - asked, 4500ms);
  EXPECT_LT(*at - asked, 6500ms);
  std::size_t posted = 0;
  for (const auto& r : service.requests()) posted += r.target.ends_with("/gone-1/cancel");
  EXPECT_EQ(posted, 1u);
  EXPECT_EQ(count(kCancelling), 0u) << "the exit found nothing left to cancel";
}

TEST_F(ExitCancelTest, AStalledFetchIsCancelledBesideItWithoutWaitingForIt) {
  open_to("stall-1", "created");
  service.script("GET", "/api/signing-agent/requests/stall-1", Answer::silence());
  const auto fetching = calls.dispatch(*app, "fetch_request");
  const auto until = Clock::now() + 10s;
  auto fetched = [&] {
    for (const auto& r : service.requests()) {
      if (r.method == "GET" && r.target.ends_with("/stall-1")) return true;
    }
    return false;
  };
  while (!fetched() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(fetched());

  const auto closed = Clock::now();
  const auto at = close_window(2s);
  ASSERT_TRUE(at.has_value());
  EXPECT_LT(*at - closed, 1500ms) << "the exit waited for the stalled fetch";
  EXPECT_FALSE(calls.answered(fetching));
  EXPECT_EQ(cancel_reasons("stall-1"), std::vector<std::string>{"user_cancelled"});
  EXPECT_EQ(count(kCancelling), 1u);
}

// "Cancelar" and a new link while an exchange with the service holds the operation: neither
// waits for it, the service hears of the operation once, and the exchange's late result touches
// nothing.
class StalledExchangeTest : public ExitCancelTest {
 protected:
  // Opens `token` and leaves its fetch stalled at the service; returns the fetch's call.
  std::size_t stall_fetch(const std::string& token, Answer answer = Answer::silence()) {
    open_to(token, "created");
    service.script("GET", "/api/signing-agent/requests/" + token, std::move(answer));
    const auto fetching = calls.dispatch(*app, "fetch_request");
    const auto until = Clock::now() + 10s;
    auto fetched = [&] {
      for (const auto& r : service.requests()) {
        if (r.method == "GET" && r.target.ends_with("/" + token)) return true;
      }
      return false;
    };
    while (!fetched() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(fetched());
    return fetching;
  }
  std::size_t cancel_posts(const std::string& token) const {
    std::size_t posted = 0;
    for (const auto& r : service.requests()) posted += r.target.ends_with("/" + token + "/cancel");
    return posted;
  }
};

TEST_F(StalledExchangeTest, CancelAnswersAtOnceAndTheStalledFetchAnswersNothingWrong) {
  const auto fetching = stall_fetch("stuck-1");
  const auto asked = Clock::now();
  EXPECT_EQ(call("cancel").json, "null");
  EXPECT_LT(Clock::now() - asked, 2s) << "cancel waited for the stalled fetch";
  EXPECT_EQ(cancel_reasons("stuck-1"), std::vector<std::string>{"user_cancelled"});

  // The window closes after "Cancelar": nothing is left to tell.
  ASSERT_TRUE(close_window().has_value());
  EXPECT_EQ(count(kCancelling), 0u);
  EXPECT_EQ(cancel_posts("stuck-1"), 1u);

  // The fetch ends at last: it reports the cancelled operation, not a request.
  service.stop();
  const auto late = calls.wait(fetching, 10s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->code(), "invalid_state") << late->json;
  EXPECT_EQ(late->value()["message"], "estado inválido da operação: a operação foi cancelada");
}

TEST_F(StalledExchangeTest, ANewLinkIsLoadedWithoutWaitingForTheStalledFetch) {
  const auto fetching = stall_fetch("stuck-2");
  service.add_request(SigningRequest{"next-2"});
  const auto asked = Clock::now();
  auto opened = call("open_request", {{"url", launch_link(service.origin(), "next-2")}});
  ASSERT_TRUE(opened.ok) << opened.json;
  auto fetched = call("fetch_request", {{"operation", opened.value()["operation"]}});
  EXPECT_TRUE(fetched.ok) << fetched.json;
  EXPECT_LT(Clock::now() - asked, 3s) << "the new link waited for the stalled fetch";
  EXPECT_EQ(cancel_reasons("stuck-2"), std::vector<std::string>{"user_cancelled"});
  EXPECT_EQ(count("operação anterior substituída; cancelando no servidor"), 1u);

  // The stalled fetch's late end leaves the new operation as it was.
  service.stop();
  ASSERT_TRUE(calls.wait(fetching, 10s).has_value());
  EXPECT_EQ(calls.wait(fetching)->code(), "invalid_state");
  EXPECT_EQ(slot_kind(), FlowState::Kind::Fetched);
  EXPECT_EQ(cancel_posts("stuck-2"), 1u);
  EXPECT_TRUE(cancel_reasons("next-2").empty());
}

TEST_F(StalledExchangeTest, ASlowFetchCancelledAndClosedIsCancelledOnce) {
  // The page's "Cancelar" closes the window at once: the command and the exit meet the same
  // slow fetch, which then answers.
  Answer slow = Answer::json(200, R"({"request_id":"slow-3","status":"pending"})");
  slow.delay = 1500ms;
  const auto fetching = stall_fetch("slow-3", slow);
  calls.dispatch(*app, "cancel");
  ASSERT_TRUE(close_window().has_value());
  ASSERT_TRUE(calls.wait(fetching, 10s).has_value());
  EXPECT_EQ(cancel_reasons("slow-3"), std::vector<std::string>{"user_cancelled"});
  EXPECT_EQ(cancel_posts("slow-3"), 1u);
}

}  // namespace
