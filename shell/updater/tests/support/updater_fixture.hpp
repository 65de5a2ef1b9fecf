#pragma once

// The self-updater's test fixture: a throw-away installation of version 0.1.3 with the marker,
// a minisign key, and the fake service as the loopback HTTPS update server (its CA given through
// SSL_CERT_FILE). Header-only, for the updater's tests and the shell's restart tests (which
// install an update, then restart into it).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "korvel_updater/updater.hpp"
#include "update_packages.hpp"

namespace korvel_update_test {

namespace fs = std::filesystem;
using korvel_fake_service::Answer;
using korvel_fake_service::FakeService;
using korvel_updater::kInstallMarker;
using korvel_updater::Updater;
using korvel_updater::UpdateRecord;
using korvel_updater::UpdaterSettings;

inline Answer answer(int status, std::string body, korvel_fake_service::Headers headers = {}) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

// A folder removed with its content at the end of the test.
struct TempDir {
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvel-updater-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    fs::permissions(path, fs::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The new version of the agent: a script that says who it is and what it was given into
// $KORVEL_TEST_OUT, then runs until $KORVEL_TEST_DONE exists (for 10 s at most).
inline constexpr const char* kNewAgent =
    "#!/bin/sh\n"
    "printf 'version 0.2.0|%s\\n' \"$*\" > \"$KORVEL_TEST_OUT.part\"\n"
    "mv \"$KORVEL_TEST_OUT.part\" \"$KORVEL_TEST_OUT\"\n"
    "i=0; while [ ! -e \"$KORVEL_TEST_DONE\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); "
    "done\n";

inline std::vector<Entry> good_package() {
  return {{"./", 'd', "", 0755},
          {"./bin/", 'd', "", 0755},
          {"./bin/korvel-signing-agent", 'f', kNewAgent, 0755},
          {"./share/korvel/notes.txt", 'f', "0.2.0"},
          {"./share/korvel/current", 'l', "notes.txt"},
          {"./share/korvel/same", 'h', "share/korvel/notes.txt"},
          {"./.korvel-self-update", 'f', "marker 0.2.0"}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", service.ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    keys = make_keys("ours");
    install = tmp.path / "opt" / "korvel-signing-agent";
    write_file(install / "bin" / "korvel-signing-agent", "#!/bin/sh\necho 0.1.3\n",
               fs::perms(0755));
    write_file(install / "share" / "korvel" / "old-only.txt", "0.1.3");
    write_file(install / std::string(kInstallMarker), "marker 0.1.3");
    fs::permissions(install, fs::perms(0755));
  }

  Keys make_keys(const std::string& name) {
    Keys k = korvel_update_test::make_keys(tmp.path, name);
    EXPECT_FALSE(k.public_b64.empty()) << "minisign could not make the key " << name;
    return k;
  }

  // Base64 of the signature file minisign writes for `data`.
  std::string sign(const std::string& data, bool legacy, const Keys* with = nullptr) {
    auto signature = korvel_update_test::sign(tmp.path, with ? *with : keys, data, legacy);
    EXPECT_FALSE(signature.empty()) << "minisign could not sign";
    return signature;
  }

  UpdaterSettings settings(const std::string& path = "/agent/latest.json") const {
    UpdaterSettings s;
    s.endpoints = {service.origin() + path};
    s.pubkey = keys.public_b64;
    s.current_version = "0.1.3";
    s.install_dir = install;
    s.executable = "bin/korvel-signing-agent";
    return s;
  }

  Updater updater() const {
    auto built = Updater::build(settings());
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    return std::move(built).value();
  }

  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature) {
    nlohmann::json m = {{"version", version},
                        {"notes", "Correções"},
                        {"pub_date", "2026-05-01T12:00:00Z"},
                        {"url", url},
                        {"signature", signature}};
    return m.dump();
  }

  // Serves the manifest of 0.2.0 and the package, and checks: the record of 0.2.0.
  UpdateRecord offer(const std::string& package, const std::string& signature) {
    service.script(
        "GET", "/agent/latest.json",
        Answer::json(200, manifest("0.2.0", service.origin() + "/pkg.tar.gz", signature)));
    service.script("GET", "/pkg.tar.gz",
                   answer(200, package, {{"Content-Type", "application/octet-stream"}}));
    auto checked = updater().check();
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    EXPECT_TRUE(checked && checked.value());
    return checked && checked.value() ? *checked.value() : UpdateRecord{};
  }

  // The installation folder's files and links with their content, and what lies beside it.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install)) {
      const auto rel = e.path().lexically_relative(install).string();
      if (e.is_symlink()) {
        files[rel] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        files[rel] = read_file(e.path());
      } else {
        files[rel] = "<dir>";
      }
    }
    for (const auto& e : fs::directory_iterator(install.parent_path())) {
      files["beside: " + e.path().filename().string()] = "";
    }
    return files;
  }

  TempDir tmp;
  FakeService service{FakeService::Transport::Https};
  Keys keys;
  fs::path install;
};

}  // namespace korvel_update_test
