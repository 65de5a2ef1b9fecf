// The diagnostics command through the dispatcher: no module at all, a configured path that is
// missing, a module that cannot be loaded, a token with a locked PIN on the fake module, the
// modules loaded ahead by the start, and a SoftHSM2 token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel_signing_agent_lib/startup/lib.hpp"

#include "pkcs11_fake.hpp"
#include "scoped_env.hpp"
#include "support/fake_app.hpp"
#include "support/pooled_app.hpp"
#include "token_fixture.hpp"

namespace {

using korvel_sign_core::testing::fake_pki;
using korvel_sign_core::testing::FakeModule;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;
using korvel_test::Calls;
using korvel_test::PooledApp;
using json = nlohmann::json;

class DiagnosticsTest : public ::testing::Test {
 protected:
  TempDir dir_{"korvel-diag"};
  ScopedEnv config_env_{"KORVEL_AGENT_CONFIG", (dir_.path() / "agent.toml").string()};
  korvel_test::CapturedEvents events;
  Calls calls;
};

TEST_F(DiagnosticsTest, NoModuleFoundAndNoneConfigured) {
  PooledApp app(korvel_test::state_with({}));
  auto answer = calls.call(app, "diagnostics");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"modules":[],"missing":[],"tokens":[],"config_path":)" +
                             json((dir_.path() / "agent.toml").string()).dump() + "}");
}

TEST_F(DiagnosticsTest, ALockedTokenAModuleThatDoesNotLoadAndAMissingPath) {
  FakeModule fake(KORVEL_FAKE_PKCS11);
  fake.configure("slot id=1 label=Bloqueado locked=1\ncert slot=1 der=" +
                 fake_pki().alice.string() + " id=01\nslot id=2 present=0\n");
  const auto broken = dir_.write("libquebrado.so", "not a shared object");
  const std::string missing = (dir_.path() / "nao-existe-\xff.so").string();
  PooledApp app(korvel_test::state_with(
      {{fake.path(), "Fake", true}, {broken, "agent.toml", false}}, {{missing, "agent.toml"}}));

  auto answer = calls.call(app, "diagnostics");
  ASSERT_TRUE(answer.ok) << answer.json;
  const json report = answer.value();
  EXPECT_EQ(report["modules"],
            json::parse(R"([{"name":"Fake","path":)" + json(fake.path().string()).dump() +
                        R"(,"test_only":true,"loaded":true},{"name":"agent.toml","path":)" +
                        json(broken.string()).dump() + R"(,"test_only":false,"loaded":false}])"));
  // The byte that is not UTF-8 is shown as U+FFFD.
  EXPECT_EQ(report["missing"],
            json::parse(R"([{"path":)" +
                        json((dir_.path() / "nao-existe-\xEF\xBF\xBD.so").string()).dump() +
                        R"(,"source":"agent.toml"}])"));
  ASSERT_EQ(report["tokens"].size(), 2u);
  // A token is named by its module's label, a failing module by its file name.
  EXPECT_EQ(report["tokens"][0],
            json::parse(R"({"label":"Bloqueado","module_name":"Fake","manufacturer":"Korvel Fake",)"
                        R"("model":"fake","certificates":1,"user_pin_locked":true,)"
                        R"("user_pin_final_try":false,"error":null})"));
  const json& failure = report["tokens"][1];
  EXPECT_EQ(failure["label"], "");
  EXPECT_EQ(failure["module_name"], "libquebrado.so");
  EXPECT_EQ(failure["manufacturer"], "");
  EXPECT_EQ(failure["model"], "");
  EXPECT_EQ(failure["certificates"], 0);
  EXPECT_EQ(failure["user_pin_locked"], false);
  EXPECT_EQ(failure["user_pin_final_try"], false);
  // In Portuguese with the file's name; the loader's English text only in the log.
  EXPECT_EQ(failure["error"],
            "não foi possível carregar libquebrado.so como driver de token PKCS#11 (detalhes no "
            "log)");
  bool logged = false;
  for (const auto& e : events->events()) {
    if (e.message != "driver de token não carregado") continue;
    logged = true;
    EXPECT_EQ(e.fields.at("module"), broken.string());
    EXPECT_EQ(
        e.fields.at("error").rfind("falha ao carregar o módulo PKCS#11 " + broken.string(), 0), 0u);
  }
  EXPECT_TRUE(logged);
  // Keys in the records' order.
  EXPECT_EQ(answer.json.rfind(R"({"modules":[{"name":"Fake","path":)", 0), 0u);
  EXPECT_NE(answer.json.find(R"("tokens":[{"label":"Bloqueado","module_name":"Fake",)"
                             R"("manufacturer":"Korvel Fake","model":"fake","certificates":1,)"
                             R"("user_pin_locked":true,"user_pin_final_try":false,"error":null})"),
            std::string::npos);
  EXPECT_NE(answer.json.find(R"(,"config_path":)"), std::string::npos);
  // Failures while probing are part of the answer, not command errors.
  for (const auto& e : events->events()) EXPECT_NE(e.message.rfind("operação falhou", 0), 0u);
}

// The start loads the modules once it has logged itself, while the page loads, so that the idle
// screen's probing finds them ready. A module that does not load is left to that probing, which
// loads it again and reports it.
TEST_F(DiagnosticsTest, TheStartLoadsTheModulesAfterItsOwnLine) {
  FakeModule fake(KORVEL_FAKE_PKCS11);
  fake.configure("slot id=1 label=Pronto\n");
  const auto broken = dir_.write("libquebrado.so", "not a shared object");
  const auto state =
      korvel_test::state_with({{fake.path(), "Fake", true}, {broken, "agent.toml", false}});
  korvel_test::FakeApp starting(state);  // runs the start's jobs at once
  korvel_signing_agent_lib::setup_app(starting, false);
  EXPECT_EQ(events->messages(), (std::vector<std::string>{"Korvel Signing Agent iniciado",
                                                          "módulo PKCS#11 carregado"}));

  PooledApp app(state);
  auto answer = calls.call(app, "diagnostics");
  ASSERT_TRUE(answer.ok) << answer.json;
  const json report = answer.value();
  EXPECT_EQ(report["modules"][0]["loaded"], true);
  EXPECT_EQ(report["modules"][1]["loaded"], false);
  EXPECT_EQ(report["tokens"][0]["label"], "Pronto");
  // Loaded once: the probing found it ready.
  int loads = 0;
  for (const auto& message : events->messages()) loads += message == "módulo PKCS#11 carregado";
  EXPECT_EQ(loads, 1);
}

TEST_F(DiagnosticsTest, ASoftHsmToken) {
  std::string why;
  auto token = korvel_test::TokenFixture::make(why);
  if (!token) GTEST_SKIP() << why;
  ScopedEnv softhsm("SOFTHSM2_CONF", token->softhsm2_conf());
  PooledApp app(korvel_test::state_with({{token->module(), "SoftHSM2", true}}));
  auto answer = calls.call(app, "diagnostics");
  ASSERT_TRUE(answer.ok) << answer.json;
  const json report = answer.value();
  ASSERT_EQ(report["tokens"].size(), 1u);
  const json& found = report["tokens"][0];
  EXPECT_EQ(found["label"], token->token_label());
  EXPECT_EQ(found["module_name"], "SoftHSM2");
  EXPECT_EQ(found["manufacturer"], "SoftHSM project");
  EXPECT_EQ(found["certificates"], 4);  // two leaves, the intermediate and the root
  EXPECT_EQ(found["user_pin_locked"], false);
  EXPECT_EQ(found["error"], nullptr);
}

}  // namespace
