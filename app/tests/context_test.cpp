// The application context: the window, the policy, the launch-link scheme, the plugin settings,
// the window icon, the embedded front end and the access tables.

#include "korvel_signing_agent_lib/startup/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "korvel_shell/acl.hpp"

namespace {

using korvel_signing_agent_lib::generated_context;
using korvel_signing_agent_lib::is_semantic_version;
namespace generated = korvel_signing_agent_lib::generated;

TEST(GeneratedContext, ProductWindowPolicyAndScheme) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto& c = built.value();
  EXPECT_EQ(c.shell.config.product_name, "Korvel Signing Agent");
  EXPECT_EQ(c.shell.config.version, KORVEL_VERSION);
  EXPECT_FALSE(c.shell.config.identifier.empty());
  ASSERT_EQ(c.shell.config.windows.size(), 1u);
  const auto& w = c.shell.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Korvel \u2014 Assinatura digital");
  EXPECT_EQ(w.title.size(), 29u);
  EXPECT_EQ(w.size.width, 520);
  EXPECT_EQ(w.size.height, 640);
  ASSERT_TRUE(w.min_size.has_value());
  EXPECT_EQ(w.min_size->width, 480);
  EXPECT_EQ(w.min_size->height, 560);
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_TRUE(w.center && w.resizable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);

  EXPECT_EQ(c.shell.config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; frame-src 'none'");
  EXPECT_THAT(c.shell.config.deep_link_schemes, ::testing::ElementsAre("korvel-sign"));
}

TEST(GeneratedContext, PluginSettingsAndPackage) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value());
  const auto& c = built.value();
  EXPECT_EQ(c.plugins.dump().rfind(
                R"({"deep-link":{"desktop":{"schemes":["korvel-sign"]}},"updater":)", 0),
            0u);
  const auto& updater = c.plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("endpoints", "pubkey", "windows"));
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints").at(0);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/agent/latest.json"));
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  EXPECT_EQ(c.package.version, KORVEL_VERSION);
  EXPECT_EQ(c.package.package_name, "korvel-signing-agent");
  EXPECT_EQ(c.package.description.size(), 92u);
}

TEST(GeneratedContext, IconIsDecodedRgba) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value());
  const auto& icon = built.value().shell.default_window_icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  ASSERT_EQ(icon->rgba.size(), 4096u);
  // Transparent corner, opaque centre.
  EXPECT_EQ(icon->rgba[3], 0);
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(GeneratedContext, EmbeddedFilesAndAccessTables) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value());
  const auto& c = built.value();
  for (const char* path : {"/index.html", "/app.js", "/style.css"}) {
    SCOPED_TRACE(path);
    const auto* file = c.shell.files.find(path);
    ASSERT_NE(file, nullptr);
    auto bytes = korvel_shell::decompress(*file);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), file->size);
  }
  ASSERT_EQ(c.shell.files.global_script_hashes.size(), 1u);
  EXPECT_EQ(c.shell.files.global_script_hashes[0].size(), 53u);
  EXPECT_EQ(c.shell.files.global_script_hashes[0].rfind("'sha256-", 0), 0u);

  const auto& table = c.shell.access.table;
  EXPECT_EQ(table.allowed.size(), 103u);
  const korvel_shell::Invoker main{"main", "main", true};
  EXPECT_TRUE(korvel_shell::check_access(table, "plugin:window|close", main));
  EXPECT_TRUE(korvel_shell::check_access(table, "plugin:event|listen", main));
  EXPECT_FALSE(korvel_shell::check_access(table, "plugin:window|set_title", main));
  EXPECT_FALSE(korvel_shell::check_access(table, "plugin:opener|open_path", main));
  const korvel_shell::Invoker other{"other", "other", true};
  EXPECT_FALSE(korvel_shell::check_access(table, "plugin:window|close", other));
}

TEST(SemanticVersion, AcceptsVersionsAndRejectsOthers) {
  for (const char* good :
       {"0.1.3", "1.0.0", "10.20.30", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+sha.abc"}) {
    EXPECT_TRUE(is_semantic_version(good)) << good;
  }
  for (const char* bad : {"", "1", "1.0", "01.0.0", "1.0.0.0", "1.0.x", "1.0.0-", "1.0.0-01",
                          "1.0.0+", "v1.0.0", "1..0"}) {
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  }
}

}  // namespace
