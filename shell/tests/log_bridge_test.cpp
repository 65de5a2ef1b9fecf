/*
 * Sends GLib log calls, structured and plain, through an installed hook and checks the level,
 * domain and formatted message of each record it collected.
 */
#include "korvel_shell/log_bridge.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

TEST(LogBridge, GLibRecordsReachTheHook) {
  std::mutex m;
  std::vector<korvel_shell::LogRecord> got;
  korvel_shell::set_log_hook([&](const korvel_shell::LogRecord& r) {
    std::lock_guard lock(m);
    got.push_back(r);
  });
  g_log_structured("Korvel-Test", G_LOG_LEVEL_WARNING, "MESSAGE", "disk %s", "cheio");
  g_log_structured("Korvel-Test", G_LOG_LEVEL_CRITICAL, "MESSAGE", "falhou");
  g_log_structured(nullptr, G_LOG_LEVEL_INFO, "MESSAGE", "informação");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "plain %d", 7);  // the older, unstructured interface
  // The hook captures `m` and `got` by reference, so it has to be removed before they go out of
  // scope.
  korvel_shell::set_log_hook(nullptr);
  g_log_structured("Korvel-Test", G_LOG_LEVEL_MESSAGE, "MESSAGE", "after");  // default writer

  // Three structured records plus the `g_log` one; "after" would make it five if the hook were
  // still installed. The assert stops the test before the indexing below can run past the end.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].level, korvel_shell::LogLevel::Warning);
  EXPECT_EQ(got[0].domain, "Korvel-Test");
  EXPECT_EQ(got[0].message, "disk cheio");
  EXPECT_EQ(got[1].level, korvel_shell::LogLevel::Critical);
  EXPECT_EQ(got[2].level, korvel_shell::LogLevel::Info);
  // A null GLib domain reaches the hook as an empty string.
  EXPECT_EQ(got[2].domain, "");
  EXPECT_EQ(got[2].message, "informação");
  EXPECT_EQ(got[3].level, korvel_shell::LogLevel::Warning);
  EXPECT_EQ(got[3].domain, "Gtk");
  EXPECT_EQ(got[3].message, "plain 7");
}

}  // namespace
