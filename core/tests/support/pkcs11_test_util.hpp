#pragma once

// Helpers shared by the PKCS#11 tests: temporary folders, environment variables set for one
// test, and a subscriber that keeps every log event.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel_sign_core/log.hpp"

namespace korvel_sign_core::testing {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// One captured event, its values turned into text.
struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string> field(std::string_view name) const;
};

// Keeps every event of every level.
class CapturingSubscriber : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void event(const log::Event& event) override;
  std::vector<CapturedEvent> events() const;
  // The events with this message.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  // Every message and field value of every event, one per line.
  std::string all_text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace korvel_sign_core::testing
