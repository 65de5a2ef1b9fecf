// The command dispatcher, argument extraction, the commands it answers itself, and the command
// error record.

#include "korvel_signing_agent_lib/commands/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_app.hpp"
#include "support/log_capture.hpp"

namespace {

using korvel_shell::Invocation;
using korvel_sign_core::Error;
using korvel_signing_agent_lib::commands::CommandError;
using korvel_signing_agent_lib::commands::dispatch_command;
using korvel_signing_agent_lib::commands::string_arg;
using korvel_test::CapturedEvents;
using korvel_test::FakeApp;
using korvel_test::make_state;
using json = nlohmann::json;

// One call and the answer it got.
struct Call {
  // Stays empty until the responder runs, so a test can tell a call that was never answered from
  // one answered with a failure.
  std::optional<bool> ok;
  std::string answer;
  Invocation invocation;

  // The responder captures `this` and writes into `ok` and `answer`, so a Call has to stay where
  // it was built until its answer has come. Both fields are declared before `invocation`, so they
  // exist before the responder is handed over.
  Call(std::string name, json args)
      : invocation(std::move(name), std::move(args), [this](bool good, std::string text) {
          ok = good;
          answer = std::move(text);
        }) {}
};

// Keeps the trusted-origins file and the log folder away from the real home folder.
class CommandsTest : public ::testing::Test {
 protected:
  // Declared first because `home_env_` is built from its path. Members are destroyed in reverse
  // order, so the HOME override also ends before the folder object does.
  korvel_test::TempDir home_;
  korvel_test::ScopedEnv home_env_{"HOME", home_.path().string()};
  korvel_test::ScopedEnv trusted_env_{"KORVEL_AGENT_TRUSTED", std::nullopt};
  korvel_test::ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", std::nullopt};
  korvel_test::ScopedEnv log_env_{"KORVEL_AGENT_LOG_DIR", std::nullopt};
};

// Names must match exactly and over their whole length: case, a trailing space, a newline or a NUL
// makes a different name. The `s` suffix matters for the NUL rows, since a plain literal would be
// cut at the NUL and turn "sign\0" into the real command "sign".
TEST_F(CommandsTest, UnknownAndCaseVariantNamesAreNotRecognised) {
  // The pending link is a witness: had one of the near misses of take_pending_url run that
  // command, the link would be gone at the last check.
  FakeApp app(make_state(std::string("korvel-sign:x")));
  using namespace std::string_literals;
  // A NUL inside the name is part of it: "agent_info\0x" is no command and runs nothing. The
  // name is matched before the arguments are looked at, whatever they are.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"Agent_info", json::object()},
                                                 {"agent_info ", json::object()},
                                                 {"AGENT_INFO", json::object()},
                                                 {"take_pending", json::object()},
                                                 {"", json::object()},
                                                 {"take_pending_url\n", json::object()},
                                                 {"nonexistent", json::object()},
                                                 {"agent_info\0x"s, json::object()},
                                                 {"take_pending_url\0"s, json::object()},
                                                 {"sign\0"s, json{{"pin", "1234"}}},
                                                 {"nonexistent", json::array({1, 2})},
                                                 {"nonexistent", json("text")},
                                                 {"nonexistent", json(nullptr)}}) {
    SCOPED_TRACE(name);
    Call call(name, args);
    EXPECT_FALSE(dispatch_command(app, call.invocation));
    // Left to the shell, which answers "Command {} not found".
    EXPECT_FALSE(call.invocation.answered());
    // Seen from the caller's side as well: the responder was never run, not even with an error.
    EXPECT_FALSE(call.ok.has_value());
  }
  // A command that had queued its work would not have answered yet, so the checks in the loop
  // could miss it. An empty job list rules that out.
  EXPECT_THAT(app.jobs, ::testing::IsEmpty());
  // Nothing ran: the link is still pending.
  EXPECT_EQ(*app.state()->pending_url.lock(), "korvel-sign:x");
}

// Compares the answer as text, not as parsed JSON, so the key order counts. A plain nlohmann
// object sorts its keys and would put "dev" ahead of "version".
TEST_F(CommandsTest, AgentInfoAnswersItsFieldsInOrder) {
  korvel_test::TempDir logs;
  // Takes over from the fixture's setting of the same variable for this test only. As a local it
  // is destroyed before the fixture's members, so the two overrides end in the right order.
  korvel_test::ScopedEnv dir("KORVEL_AGENT_LOG_DIR", logs.path().string());
  FakeApp app(make_state(std::nullopt, true));
  // The unknown key shows that arguments the command does not use are no error.
  Call call("agent_info", json::object({{"ignored", 1}}));
  EXPECT_TRUE(dispatch_command(app, call.invocation));
  // An empty optional is not equal to true, so this one check fails both for a missing answer and
  // for a failed one.
  ASSERT_EQ(call.ok, true);
  const json expected_origins = {"https://assinatura.korvel.com.br"};
  // The origins and the path go through `dump()` so that they are quoted and escaped as JSON.
  // KORVEL_VERSION is joined to the neighbouring literals, so it has to be a string literal
  // itself.
  EXPECT_EQ(call.answer, R"({"version":")" KORVEL_VERSION R"(","dev":true,"known_origins":)" +
                             expected_origins.dump() + R"(,"log_path":)" +
                             json((logs.path() / "agent.log").string()).dump() + "}");
}

TEST(AgentInfo, WithoutALogFolderThePathIsNull) {
  // The home folder always resolves here (the user database backs $HOME), so the shape is
  // checked on the record itself.
  korvel_signing_agent_lib::commands::AgentInfo info{
      "0.1.3", false, {"https://a.example"}, std::nullopt};
  // Without a folder the key stays in the answer with null as its value; it is not left out.
  EXPECT_EQ(info.to_json().dump(),
            R"({"version":"0.1.3","dev":false,"known_origins":["https://a.example"],)"
            R"("log_path":null})");
}

// The first call takes the link out of the state. The second finds nothing and still succeeds,
// with null instead of an error.
TEST_F(CommandsTest, TakePendingUrlAnswersTheLinkOnceThenNull) {
  FakeApp app(make_state(std::string("--dev")));
  Call first("take_pending_url", json::object());
  Call second("take_pending_url", json::object());
  // The order of dispatch decides which call gets the link, not the order in which the two were
  // built.
  ASSERT_TRUE(dispatch_command(app, first.invocation));
  ASSERT_TRUE(dispatch_command(app, second.invocation));
  EXPECT_EQ(first.ok, true);
  // The answer is JSON text, so the quotes belong to it.
  EXPECT_EQ(first.answer, "\"--dev\"");
  EXPECT_EQ(second.ok, true);
  EXPECT_EQ(second.answer, "null");
}

// A stored empty text and no link at all are different answers. Testing the text for emptiness,
// instead of the optional, would wrongly give null here.
TEST_F(CommandsTest, TakePendingUrlOfAnEmptyLinkAnswersTheEmptyText) {
  FakeApp app(make_state(std::string()));
  Call call("take_pending_url", json::object());
  ASSERT_TRUE(dispatch_command(app, call.invocation));
  EXPECT_EQ(call.answer, "\"\"");
}

TEST(StringArg, ExtractsStringsAndReportsMissingKeysAndWrongTypes) {
  // `value` is set when the extraction should succeed, and `error` is then unused. Otherwise
  // `error` holds the whole expected message.
  struct Case {
    json args;
    std::optional<std::string> value;
    std::string error;
  };
  // Every failure starts with the key and the command; the rest tells the cases apart. A key that
  // differs only in case is missing, but a key holding null is present with the wrong type.
  // Numbers and booleans are quoted with their value, arrays and objects only by their kind.
  const std::string prefix = "invalid args `certId` for command `choose_certificate`: ";
  const Case cases[] = {
      {json{{"certId", "abc"}}, "abc", ""},
      {json{{"certId", ""}}, "", ""},
      {json{{"certId", "abc"}, {"x", 1}}, "abc", ""},
      {json::object(), std::nullopt,
       prefix + "command choose_certificate missing required key certId"},
      {json{{"certid", "abc"}}, std::nullopt,
       prefix + "command choose_certificate missing required key certId"},
      {json{{"certId", nullptr}}, std::nullopt, prefix + "invalid type: null, expected a string"},
      {json{{"certId", 7}}, std::nullopt, prefix + "invalid type: integer `7`, expected a string"},
      {json{{"certId", -7}}, std::nullopt,
       prefix + "invalid type: integer `-7`, expected a string"},
      {json{{"certId", 1.5}}, std::nullopt,
       prefix + "invalid type: floating point `1.5`, expected a string"},
      {json{{"certId", true}}, std::nullopt,
       prefix + "invalid type: boolean `true`, expected a string"},
      {json{{"certId", json::array()}}, std::nullopt,
       prefix + "invalid type: sequence, expected a string"},
      {json{{"certId", json::object()}}, std::nullopt,
       prefix + "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    // Names the row that failed, since all rows share the same checks.
    SCOPED_TRACE(c.args.dump());
    auto got = string_arg(c.args, "choose_certificate", "certId");
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got.value(), *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(CommandErrorFrom, ServerErrorKeepsItsReasonAndIsLoggedWithIt) {
  // Has to exist before `from` is called, because building the record is also what logs it.
  CapturedEvents events;
  // The 410 appears neither in the record nor in the log fields; both are compared whole below.
  auto error = CommandError::from(Error::server("request_expired", "A solicitação expirou", 410));
  EXPECT_EQ(error.code, "server");
  EXPECT_EQ(error.message, "A solicitação expirou");
  EXPECT_EQ(error.reason, "request_expired");
  EXPECT_EQ(error.to_json().dump(),
            R"({"code":"server","message":"A solicitação expirou","reason":"request_expired"})");

  const auto recorded = events->events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].level, korvel_sign_core::log::Level::Warn);
  EXPECT_EQ(recorded[0].target, "korvel_signing_agent_lib::commands");
  EXPECT_EQ(recorded[0].message, "operação falhou: A solicitação expirou");
  // Map equality also fails on an extra field.
  EXPECT_EQ(recorded[0].fields, (std::map<std::string, std::string>{
                                    {"code", "server"}, {"reason", "request_expired"}}));
}

// The two outputs treat an absent reason differently: the JSON keeps the key with null, while the
// log event drops the field.
TEST(CommandErrorFrom, OtherKindsHaveNullReasonAndNoReasonField) {
  const Error errors[] = {Error::pin_incorrect(false), Error::no_token(), Error::network("timeout"),
                          Error::cancelled(), Error::invalid_state("sign em created")};
  for (const auto& e : errors) {
    SCOPED_TRACE(std::string(e.code()));
    // A fresh capture for each error. One shared by the loop would hold two events on the second
    // pass and break the size check.
    CapturedEvents events;
    auto error = CommandError::from(e);
    EXPECT_EQ(error.code, e.code());
    EXPECT_EQ(error.message, e.message());
    EXPECT_EQ(error.reason, std::nullopt);
    const auto text = error.to_json().dump();
    // The text comparison works because nlohmann's sorted order (code, message, reason) is also
    // the order of the record.
    EXPECT_EQ(text,
              json::object(
                  {{"code", std::string(e.code())}, {"message", e.message()}, {"reason", nullptr}})
                  .dump());
    const auto recorded = events->events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].message, "operação falhou: " + e.message());
    EXPECT_EQ(recorded[0].fields,
              (std::map<std::string, std::string>{{"code", std::string(e.code())}}));
  }
}

TEST(CommandErrorFrom, NothingIsLoggedWhenWarnIsFilteredOut) {
  class Quiet final : public korvel_sign_core::log::Subscriber {
   public:
    bool enabled(korvel_sign_core::log::Level, std::string_view) const override { return false; }
    // Counts whatever arrives, although `enabled` refuses every level, so an event sent without
    // asking first is noticed.
    void event(const korvel_sign_core::log::Event&) override { ++count; }
    int count = 0;
  };
  auto quiet = std::make_shared<Quiet>();
  korvel_sign_core::log::ScopedSubscriber scope(quiet);
  auto error = CommandError::from(Error::no_token());
  // Filtering affects the log only; the record is still built.
  EXPECT_EQ(error.code, "no_token");
  EXPECT_EQ(quiet->count, 0);
}

}  // namespace
