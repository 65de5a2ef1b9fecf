/*
 * Checks the demo's generated access data and the rules that read it. The AclTest cases share one
 * AccessControl: the first pins the permission groups, the second the resolved grant table, and
 * the third puts command keys through check_access against that table. The AclRules cases build
 * small tables and scopes by hand, so deny precedence, URL scopes and glob matching are tested
 * apart from the generated data. The expected counts are literals and must change along with that
 * data.
 */
#include "korvel_shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "demo_context.hpp"

namespace {

using korvel_shell::check_access;
using korvel_shell::Invoker;

// Suite-wide fixture: acl() dereferences a pointer that is valid only between SetUpTestSuite and
// TearDownTestSuite.
class AclTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    acl_ = new korvel_shell::AccessControl(korvel_shell_demo::access_control());
  }
  static void TearDownTestSuite() { delete acl_; }
  static const korvel_shell::AccessControl& acl() { return *acl_; }
  // One label fills the first two fields of Invoker. The error text is dropped, so a test that
  // needs it calls check_access itself.
  static bool allowed(std::string_view key, std::string_view window = "main", bool local = true) {
    return check_access(acl().table, key, Invoker{window, window, local}).has_value();
  }
  static korvel_shell::AccessControl* acl_;
};
korvel_shell::AccessControl* AclTest::acl_ = nullptr;

TEST_F(AclTest, PermissionGroupsFollowTheGroupRule) {
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      // group: permissions, default-set size
      {"core", {0, 9}},           {"core:app", {30, 8}},   {"core:event", {8, 4}},
      {"core:image", {10, 5}},    {"core:menu", {44, 22}}, {"core:path", {16, 8}},
      {"core:resources", {2, 1}}, {"core:tray", {24, 12}}, {"core:webview", {36, 4}},
      {"core:window", {156, 28}}, {"deep-link", {8, 1}},   {"opener", {7, 3}},
      {"updater", {8, 4}}};
  ASSERT_EQ(acl().groups.size(), 13u);
  for (std::size_t i = 1; i < acl().groups.size(); ++i) {
    // Strictly less, so a repeated identifier fails as well as a misplaced one. With 13 groups,
    // each looked up in a map of 13 names, every expected name must then occur once.
    EXPECT_LT(acl().groups[i - 1].identifier, acl().groups[i].identifier);
  }
  for (const auto& g : acl().groups) {
    auto it = expected.find(g.identifier);
    ASSERT_NE(it, expected.end()) << g.identifier;
    EXPECT_EQ(g.permissions.size(), it->second.first) << g.identifier;
    EXPECT_EQ(g.default_set.permissions.size(), it->second.second) << g.identifier;
    EXPECT_EQ(g.default_set.identifier, "default");
  }
  const auto& window = *std::find_if(acl().groups.begin(), acl().groups.end(),
                                     [](const auto& g) { return g.identifier == "core:window"; });
  const auto& focus = window.permissions.at("allow-set-focus");
  EXPECT_EQ(focus.commands_allowed, std::vector<std::string>{"set_focus"});
  EXPECT_TRUE(focus.commands_denied.empty());
  EXPECT_FALSE(focus.scope_allowed.has_value());
  EXPECT_EQ(window.permissions.at("deny-set-focus").commands_denied,
            std::vector<std::string>{"set_focus"});
  const auto& opener = *std::find_if(acl().groups.begin(), acl().groups.end(),
                                     [](const auto& g) { return g.identifier == "opener"; });
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  ASSERT_TRUE(urls.scope_allowed.has_value());
  EXPECT_EQ(*urls.scope_allowed,
            (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                      R"({"url":"http://*"})", R"({"url":"https://*"})"}));
}

TEST_F(AclTest, GrantTableIsResolvedFromTheCapability) {
  const auto& table = acl().table;
  ASSERT_EQ(table.allowed.size(), 103u);
  EXPECT_TRUE(table.denied.empty());
  // Equal neighbours would pass this check; a doubled key shows up in the total of 103 and in the
  // counts per group.
  EXPECT_TRUE(std::is_sorted(table.allowed.begin(), table.allowed.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  std::map<std::string, int> by_group;
  for (const auto& g : table.allowed) {
    ASSERT_EQ(g.grants.size(), 1u) << g.key;
    EXPECT_EQ(g.grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.grants[0].webviews.empty());
    EXPECT_EQ(g.grants[0].context, korvel_shell::ExecutionContext::Local);
    auto bar = g.key.find('|');
    // Skips the seven characters of "plugin:" and stops at the bar: in "plugin:window|close" the
    // bar is at index 13, so substr(7, 6) gives "window".
    ++by_group[g.key.substr(7, bar - 7)];
  }
  // These counts add up to the 103 above. They need not equal the default-set sizes (window has 32
  // against 28, opener 2 against 3): a permission may name no command, as allow-default-urls does.
  EXPECT_EQ(by_group, (std::map<std::string, int>{{"app", 8},
                                                  {"deep-link", 1},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"opener", 2},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"updater", 4},
                                                  {"webview", 4},
                                                  {"window", 32}}));
  ASSERT_EQ(table.group_scopes.size(), 1u);
  const auto* scope = korvel_shell::group_scope(table, "opener");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->allowed.size(), 4u);
  EXPECT_TRUE(scope->denied.empty());
}

TEST_F(AclTest, ChecksInvocationsOfShellCommands) {
  for (const char* key :
       {"plugin:window|close", "plugin:window|show", "plugin:window|unminimize",
        "plugin:window|set_focus", "plugin:event|listen", "plugin:window|title",
        "plugin:deep-link|get_current", "plugin:opener|open_url", "plugin:app|shell_version"}) {
    EXPECT_TRUE(allowed(key)) << key;
  }
  // Keys are matched exactly, so the capital in "Close" or a trailing space is enough for a
  // refusal.
  for (const char* key :
       {"plugin:window|hide", "plugin:window|minimize", "plugin:window|set_title",
        "plugin:window|set_size", "plugin:window|create", "plugin:webview|create_webview_window",
        "plugin:deep-link|register", "plugin:opener|open_path", "plugin:window|Close",
        "plugin:window|close ", "sign", "plugin:nothing|at_all"}) {
    EXPECT_FALSE(allowed(key)) << key;
  }
  // The grants name only the window "main" and the Local context, so changing either one refuses a
  // key that was allowed above.
  EXPECT_FALSE(allowed("plugin:window|close", "other"));
  EXPECT_FALSE(allowed("plugin:window|close", "main", /*local=*/false));
  auto refusal = check_access(acl().table, "plugin:window|hide", Invoker{"main", "main", true});
  ASSERT_FALSE(refusal);
  EXPECT_NE(refusal.error().find("plugin:window|hide"), std::string::npos);
}

TEST(AclRules, DenyEntriesWinOverGrants) {
  korvel_shell::AccessTable table;
  korvel_shell::Grant grant{{"main"}, {}, korvel_shell::ExecutionContext::Local};
  table.allowed = {{"plugin:window|close", {grant}}};
  // The same grant stands under the same key in both lists, so the caller matches each of them and
  // only precedence decides.
  table.denied = {{"plugin:window|close", {grant}}};
  EXPECT_FALSE(check_access(table, "plugin:window|close", Invoker{"main", "main", true}));
}

TEST(AclRules, OpenerScopeAndGlobs) {
  korvel_shell::Scope scope{{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                             R"({"url":"https://*"})"},
                            {}};
  for (const char* url : {"https://korvel.com.br/ajuda", "http://localhost:8080/x",
                          "mailto:suporte@korvel.com.br", "tel:+5511999999999", "https://"}) {
    EXPECT_TRUE(korvel_shell::url_in_scope(scope, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "korvel-sign://x", "ftp://x",
                          " https://x", "data:text/html,x"}) {
    EXPECT_FALSE(korvel_shell::url_in_scope(scope, url)) << url;
  }
  // The URL below still matches the allowed https pattern, so its refusal shows that a denied
  // entry wins.
  scope.denied = {R"({"url":"https://evil.example/*"})"};
  EXPECT_FALSE(korvel_shell::url_in_scope(scope, "https://evil.example/x"));

  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A pattern must cover the whole text, and a star may match nothing. For "a*b*c" on "aXbYbZc"
  // the first star can take "X" and the second "YbZ", leaving "c" for the end; "aXbYbZ" has no
  // final "c" and fails.
  for (const Case& c : {Case{"main", "main", true}, Case{"main", "main2", false},
                        Case{"ma*", "main", true}, Case{"*", "", true}, Case{"m?in", "main", true},
                        Case{"*n", "main", true}, Case{"*x*", "main", false},
                        Case{"a*b*c", "aXbYbZc", true}, Case{"a*b*c", "aXbYbZ", false}}) {
    EXPECT_EQ(korvel_shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
