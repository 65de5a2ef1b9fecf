// The application context: the window, the policy, the launch-link scheme, the updater settings,
// the window icon, the embedded front end and the access tables.

#include "korvel_signing_agent_lib/startup/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "korvel_shell/acl.hpp"
#include "korvel_signing_agent_lib/programs.hpp"

namespace {

using korvel_signing_agent_lib::generated_context;
using korvel_signing_agent_lib::updater_settings;
namespace generated = korvel_signing_agent_lib::generated;

TEST(GeneratedContext, ProductWindowPolicyAndScheme) {
  auto built = generated_context(generated::embedded_files());
  // The error is streamed only when the assertion fails, so `error()` is not read on a successful
  // result.
  ASSERT_TRUE(built.has_value()) << built.error();
  // Refers into `built`, which has to outlive it.
  const auto& c = built.value();
  EXPECT_EQ(c.shell.config.product_name, "Korvel Signing Agent");
  EXPECT_EQ(c.shell.config.version, KORVEL_VERSION);
  EXPECT_FALSE(c.shell.config.identifier.empty());
  // Stops the test here if the list is empty, before the first element is used.
  ASSERT_EQ(c.shell.config.windows.size(), 1u);
  const auto& w = c.shell.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Korvel \u2014 Assinatura digital");
  // Counts bytes, not characters: 7 for "Korvel " with its space, 3 for the dash in UTF-8 and 19
  // for the rest make 29. A dash stored in another encoding would change the sum.
  EXPECT_EQ(w.title.size(), 29u);
  EXPECT_EQ(w.size.width, 520);
  EXPECT_EQ(w.size.height, 640);
  ASSERT_TRUE(w.min_size.has_value());
  // The minimum lies below the opening size on both axes (480 under 520, 560 under 640), so the
  // window can be made smaller than it starts.
  EXPECT_EQ(w.min_size->width, 480);
  EXPECT_EQ(w.min_size->height, 560);
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_TRUE(w.center && w.resizable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);

  // The whole policy is compared, spacing and order included. Scripts have no directive of their
  // own and fall back to 'self'; inline code is allowed for styles only, and 'none' for
  // connect-src keeps the page from opening connections itself.
  EXPECT_EQ(c.shell.config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'; frame-src 'none'");
  // The scheme is stored without its colon, and a second scheme would fail the match.
  EXPECT_THAT(c.shell.config.deep_link_schemes, ::testing::ElementsAre("korvel-sign"));
}

TEST(GeneratedContext, UpdaterSettingsAndPackage) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value());
  const auto& c = built.value();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& endpoint = c.updater.endpoints[0];
  // `rfind` with position 0 can match only at the start, so it returns 0 for the prefix and npos
  // otherwise.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/agent/latest.json"));
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  EXPECT_EQ(c.package.version, KORVEL_VERSION);
  EXPECT_EQ(c.package.package_name, "korvel-signing-agent");
  // Pins the length in bytes in place of the text, so an edit of the description usually has to
  // change this number too.
  EXPECT_EQ(c.package.description.size(), 92u);

  // What the update commands build their updater from.
  const auto settings = updater_settings(c);
  EXPECT_EQ(settings.endpoints, c.updater.endpoints);
  EXPECT_EQ(settings.pubkey, c.updater.pubkey);
  EXPECT_EQ(settings.current_version, KORVEL_VERSION);
  // Compared with a program constant, unlike the endpoints and the key, which must equal the
  // context's own.
  EXPECT_EQ(settings.executable, korvel_signing_agent_lib::kLauncherProgram);
}

TEST(GeneratedContext, IconIsDecodedRgba) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value());
  const auto& icon = built.value().shell.default_window_icon;
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  // 32 * 32 pixels of 4 bytes each. Asserted first because the indexes below rely on it.
  ASSERT_EQ(icon->rgba.size(), 4096u);
  // Transparent corner, opaque centre.
  EXPECT_EQ(icon->rgba[3], 0);
  // The pixel at row 16, column 16 is number 528; its four bytes start at 2112, and alpha is the
  // last of them, at 2115.
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(GeneratedContext, EmbeddedFilesAndAccessTables) {
  auto built = generated_context(generated::embedded_files());
  ASSERT_TRUE(built.has_value());
  const auto& c = built.value();
  for (const char* path : {"/index.html", "/app.js", "/style.css"}) {
    SCOPED_TRACE(path);
    // Files are looked up with a leading slash, although the window's page is given as
    // "index.html" without one.
    const auto* file = c.shell.files.find(path);
    ASSERT_NE(file, nullptr);
    auto bytes = korvel_shell::decompress(*file);
    ASSERT_TRUE(bytes.has_value());
    // `size` is the length after decompression, not that of the stored bytes.
    EXPECT_EQ(bytes->size(), file->size);
  }
  ASSERT_EQ(c.shell.files.global_script_hashes.size(), 1u);
  // The opening quote and "sha256-" take 8 characters, the base64 of a 32-byte digest 44 and the
  // closing quote 1, which makes 53.
  EXPECT_EQ(c.shell.files.global_script_hashes[0].size(), 53u);
  EXPECT_EQ(c.shell.files.global_script_hashes[0].rfind("'sha256-", 0), 0u);

  const auto& table = c.shell.access.table;
  // An exact count, so adding or removing an allowed entry shows up here.
  EXPECT_EQ(table.allowed.size(), 103u);
  const korvel_shell::Invoker main{"main", "main", true};
  EXPECT_TRUE(korvel_shell::check_access(table, "plugin:window|close", main));
  EXPECT_TRUE(korvel_shell::check_access(table, "plugin:event|listen", main));
  // Access is given command by command: `close` of the same plugin is allowed above, yet that does
  // not open `set_title`.
  EXPECT_FALSE(korvel_shell::check_access(table, "plugin:window|set_title", main));
  EXPECT_FALSE(korvel_shell::check_access(table, "plugin:opener|open_path", main));
  const korvel_shell::Invoker other{"other", "other", true};
  // Differs from the allowed call only in the labels, so a grant made for "main" does not carry
  // over to another window.
  EXPECT_FALSE(korvel_shell::check_access(table, "plugin:window|close", other));
}

}  // namespace
