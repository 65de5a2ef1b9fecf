// The update commands through the dispatcher, against a loopback HTTPS update server (the fake
// service, trusted through SSL_CERT_FILE) with packages signed by minisign, installing into a
// throw-away installation folder. The restart is recorded by the test's shell stand-in instead of
// replacing the process (the shell's own tests restart for real).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "korvel_fake_service/fake_service.hpp"
#include "korvel_signing_agent_lib/commands/exit_cancel.hpp"
#include "korvel_updater/updater.hpp"
#include "scoped_env.hpp"
#include "support/fake_app.hpp"
#include "support/pooled_app.hpp"
#include "update_packages.hpp"

namespace {

namespace fs = std::filesystem;
namespace log = korvel_sign_core::log;
using korvel_fake_service::Answer;
using korvel_fake_service::FakeService;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;
using korvel_test::Calls;
using korvel_test::PooledApp;
using korvel_update_test::Entry;
using korvel_update_test::Keys;
using korvel_update_test::read_file;
using korvel_update_test::tar_gz;
using korvel_update_test::write_file;
using ::testing::StartsWith;
using json = nlohmann::json;

// Drives check_update and install_update as the window would and judges them by the JSON answers,
// the warnings logged, the requests the server saw, the files on disk and the recorded restarts. A
// check that finds an installable version leaves a record in the state's update slot. An
// installation takes that record out, downloads, verifies, unpacks and asks for a restart, and a
// failed one may put the record back. The tests script the server's answers before the call that
// consumes them, then look at the slot between calls to follow the record.
constexpr char kCommands[] = "korvel_signing_agent_lib::commands";
// Compared as exact text, so the order of the keys and the explicit null reason are part of what
// the tests hold fixed.
constexpr char kNoUpdate[] =
    R"({"code":"no_update","message":"nenhuma atualização pendente","reason":null})";
// The key under which a manifest's "platforms" object lists this build. It is composed from the
// updater's own constants, so the tests follow the platform they are compiled for.
const std::string kPlatform =
    std::string(korvel_updater::kTarget) + "-" + std::string(korvel_updater::kArch);

// Its contents differ from the 0.1.3 files that SetUp writes, so reading one file tells which
// version lies on disk. notes.txt does not exist in the old installation at all.
std::vector<Entry> new_version() {
  return {{"./", 'd', "", 0755},
          {"./bin/", 'd', "", 0755},
          {"./bin/korvel-signing-agent", 'f', "#!/bin/sh\necho 0.2.0\n", 0755},
          {"./share/korvel/notes.txt", 'f', "0.2.0"},
          {"./.korvel-self-update", 'f', "marker 0.2.0"}};
}

// Builds the flat form of the manifest, with a single url and signature at the top level. The form
// with one entry per platform is written out in the tests that need it.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
  return json{{"version", version},
              {"notes", "Correções"},
              {"pub_date", "2026-05-01T12:00:00Z"},
              {"url", url},
              {"signature", signature}}
      .dump();
}

Answer package_answer(std::string body) {
  Answer a;
  a.body = std::move(body);
  a.headers = {{"Content-Type", "application/octet-stream"}};
  return a;
}

// Waits until `done` holds, polling; false when it does not within 20 s.
template <class Pred>
bool eventually(Pred done) {
  // The steady clock keeps the limit right if the wall clock is changed. The condition is tested
  // before the limit, so it gets at least one try, and a call to it that blocks is not cut short.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives each test its own key pair, installation folder, HTTPS server, log capture and
// application. Members are built in declaration order and destroyed in reverse: the environment is
// in place before the application's pools start, and is restored only after they have shut down.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys come first because settings() copies the public key. The assertion stops the test
    // here when the minisign tool is missing, instead of letting every later signature check fail
    // for an unrelated reason.
    keys = korvel_update_test::make_keys(tmp.path(), "ours");
    ASSERT_FALSE(keys.public_b64.empty()) << "minisign could not make a key";
    // Sets the exact mode, whatever mode the folder was created with. The same is done below for
    // the installation folder, where the process's umask would otherwise have a say.
    fs::permissions(tmp.path(), fs::perms(0755));
    install = tmp.path() / "opt" / "korvel-signing-agent";
    write_file(install / "bin" / "korvel-signing-agent", "#!/bin/sh\necho 0.1.3\n",
               fs::perms(0755));
    // The marker is what lets the Agent update this folder itself. Without it a check logs a
    // warning and answers null, so every test that expects an offer depends on this file.
    write_file(install / std::string(korvel_updater::kInstallMarker), "marker 0.1.3");
    fs::permissions(install, fs::perms(0755));
    // Must stay last: settings() reads the keys and the installation path that are filled in
    // above.
    app.set_updater(settings());
  }

  // Returns a fresh copy, so a test can blank one setting and hand the result to set_updater
  // without touching the others. The running version is fixed at 0.1.3 and does not change after
  // an installation.
  korvel_updater::UpdaterSettings settings() const {
    korvel_updater::UpdaterSettings s;
    s.endpoints = {service.origin() + "/agent/latest.json"};
    s.pubkey = keys.public_b64;
    s.current_version = "0.1.3";
    s.install_dir = install;
    // Relative to install_dir. The restart is asked for with the joined path,
    // <install>/bin/korvel-signing-agent.
    s.executable = "bin/korvel-signing-agent";
    return s;
  }

  // Signs with the fixture's keys unless others are given. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value; on failure the empty signature is still returned.
  std::string sign(const std::string& data, const Keys* with = nullptr) {
    auto signature = korvel_update_test::sign(tmp.path(), with ? *with : keys, data);
    EXPECT_FALSE(signature.empty()) << "minisign could not sign";
    return signature;
  }

  // Serves the manifest of `version` for the next check, with `package` and its signature.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               Answer download = {}) {
    // The signature is passed separately from the package, so a test can publish a pair that does
    // not match and make the verification fail after a complete download.
    service.script(
        "GET", "/agent/latest.json",
        Answer::json(200, manifest(version, service.origin() + "/pkg.tar.gz", signature)));
    // Only the body and headers are overwritten. Whatever else the caller set on `download`
    // survives, such as the delay of 2500 ms that keeps an installation in flight.
    download.body = package;
    download.headers = {{"Content-Type", "application/octet-stream"}};
    service.script("GET", "/pkg.tar.gz", std::move(download));
  }

  // Serves the manifest of `version` for the next check only.
  void offer(const std::string& version) {
    // No package is scripted and the signature belongs to none: the tests that use this stop at
    // the check or expect the installation to find no record.
    service.script("GET", "/agent/latest.json",
                   Answer::json(200, manifest(version, service.origin() + "/pkg.tar.gz", "c2ln")));
  }

  // Blocks until the answer arrives, for up to the 60 s default of Calls::wait. Tests that need
  // two commands in flight use calls.dispatch instead.
  korvel_test::Answer call(const std::string& name) { return calls.call(app, name); }

  // The version of the record in the update slot (none when it is empty).
  std::optional<std::string> pending_version() {
    // Tries the lock instead of waiting for it, so a command still holding the slot shows up as
    // "<held>" in the failed comparison rather than hanging the test.
    auto slot = app.state()->update.try_lock();
    if (!slot) return "<held>";
    if (!(*slot)->pending) return std::nullopt;
    return (*slot)->pending->version;
  }

  // Counts requests for the package, not completed transfers: one answered with 500 or still being
  // delayed counts too. That lets tests use it to see that an installation has begun downloading.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.target == "/pkg.tar.gz" ? 1 : 0;
    return n;
  }

  // The events of the commands' target.
  std::vector<korvel_test::Recorded> command_events() const {
    // Other parts of the program log as well while a command runs; filtering by target keeps the
    // exact counts in the tests independent of them.
    std::vector<korvel_test::Recorded> out;
    for (auto& e : events->events()) {
      if (e.target == kCommands) out.push_back(e);
    }
    return out;
  }

  // The installation folder's files with their content, and what lies beside it.
  std::map<std::string, std::string> snapshot() const {
    // Maps relative paths to contents, so comparing two snapshots shows added, removed and altered
    // files. Permissions are not part of it.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install)) {
      files[e.path().lexically_relative(install).string()] =
          e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    // Lists the parent folder as well, so a staging or backup folder left next to the installation
    // makes the snapshots differ. The installation itself appears as "beside:
    // korvel-signing-agent".
    for (const auto& e : fs::directory_iterator(install.parent_path())) {
      files["beside: " + e.path().filename().string()] = "";
    }
    return files;
  }

  TempDir tmp{"korvel-updcmds"};
  FakeService service{FakeService::Transport::Https};
  // Needs the service to exist already, since the certificate file is the service's. It stays
  // declared after `service` and before `app`.
  ScopedEnv trust_{"SSL_CERT_FILE", service.ca_file()};
  ScopedEnv trust_dir_{"SSL_CERT_DIR", std::nullopt};
  // A proxy inherited from the developer's environment would draw the loopback requests away from
  // the fake server. Both spellings are covered because clients may read either.
  ScopedEnv proxy_{"https_proxy", std::nullopt};
  ScopedEnv proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv proxy_all_{"all_proxy", std::nullopt};
  ScopedEnv proxy_all_upper_{"ALL_PROXY", std::nullopt};
  Keys keys;
  fs::path install;
  // Declared before the application, so the capture is installed before the pools start and
  // outlives their last job.
  korvel_test::CapturedEvents events;
  // Development policy: the signing service's fake below speaks plain HTTP on loopback.
  PooledApp app{korvel_test::state_with({}, {}, /*dev=*/true)};
  Calls calls;
};

TEST_F(UpdateCommandsTest, ChecksKeepTheLaterUpdateAndNoUpdateLeavesTheSlot) {
  offer("0.2.0");
  auto found = call("check_update");
  ASSERT_TRUE(found.ok) << found.json;
  // The whole text is compared, which also fixes the order of the keys.
  EXPECT_EQ(found.json, R"({"version":"0.2.0","current_version":"0.1.3","notes":"Correções"})");
  EXPECT_EQ(pending_version(), "0.2.0");

  // A later check that finds another update replaces the record (per-platform form, no notes).
  service.script(Answer::json(
      200, json{{"name", "0.3.0-beta.2"},
                {"platforms",
                 {{kPlatform, {{"url", service.origin() + "/pkg-3.tar.gz"}, {"signature", "eA=="}}},
                  {"darwin-x86_64", {{"url", "https://example.invalid/"}, {"signature", "eA=="}}}}}}
               .dump()));
  found = call("check_update");
  EXPECT_EQ(found.json, R"({"version":"0.3.0-beta.2","current_version":"0.1.3","notes":null})");
  EXPECT_EQ(pending_version(), "0.3.0-beta.2");

  // The running version again, and 204: null, nothing logged, the slot as it was.
  offer("0.1.3");
  // An answer scripted without a path, queued behind the 0.1.3 manifest: the first round of the
  // loop below gets the manifest, the second the 204.
  Answer no_content;
  no_content.status = 204;
  service.script(no_content);
  for (int i = 0; i < 2; ++i) {
    auto answer = call("check_update");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(pending_version(), "0.3.0-beta.2");
  }
  // Covers the whole test: neither the two checks that found an update nor the two that found none
  // may log under the commands' target.
  EXPECT_TRUE(command_events().empty());
}

TEST_F(UpdateCommandsTest, AFailedCheckIsOneWarningAndNull) {
  // Fills the slot first, so that each failing check below has a record it could wrongly clear or
  // replace.
  offer("0.2.0");
  ASSERT_TRUE(call("check_update").ok);
  struct Case {
    std::string name;
    Answer answer;
    std::string warning;  // exact, or a prefix ending in ": "
  };
  // The 500 case carries a well-formed manifest for 0.3.0, so a client that ignored the status
  // would offer it. The last case lists only another platform, in both key forms, and the warning
  // must name the key that was looked up.
  const std::vector<Case> cases = {
      {"500", Answer::json(500, manifest("0.3.0", "https://example.invalid/p", "c2ln")),
       "verificação de atualização falhou: update endpoint did not respond with a successful "
       "status code"},
      {"not a manifest", Answer::json(200, "<html>manutenção</html>"),
       "verificação de atualização falhou: the update manifest is not valid JSON"},
      {"no version", Answer::json(200, R"({"notes":"sem versão"})"),
       "verificação de atualização falhou: "},
      {"bad pub_date",
       Answer::json(200, json{{"version", "0.3.0"},
                              {"pub_date", "ontem"},
                              {"url", "https://example.invalid/p"},
                              {"signature", "c2ln"}}
                             .dump()),
       "verificação de atualização falhou: invalid value for `pub_date`: "},
      {"missing platform",
       Answer::json(200, json{{"version", "0.3.0"},
                              {"platforms",
                               {{"darwin-x86_64",
                                 {{"url", "https://example.invalid/"}, {"signature", "eA=="}}},
                                {"darwin-x86_64-" + std::string(korvel_updater::kBundleType),
                                 {{"url", "https://example.invalid/"}, {"signature", "eA=="}}}}}}
                             .dump()),
       "verificação de atualização falhou: the platform `" + kPlatform +
           "` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing across the cases, so each one is measured against the count before it.
    const auto before = command_events().size();
    service.script(c.answer);
    auto answer = call("check_update");
    // A failed check is not an error to the window: it gets the same null as when there is no
    // update, and only the log tells the two apart.
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    const auto logged = command_events();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().level, log::Level::Warn);
    // For these cases the text after the colon comes from the parser, so only the beginning is
    // compared.
    if (c.warning.ends_with(": ")) {
      EXPECT_THAT(logged.back().message, StartsWith(c.warning));
    } else {
      EXPECT_EQ(logged.back().message, c.warning);
    }
    EXPECT_EQ(pending_version(), "0.2.0");
  }
}

TEST_F(UpdateCommandsTest, AnUpdateThatCouldNotBeInstalledIsNotOffered) {
  offer("0.2.0");
  ASSERT_TRUE(call("check_update").ok);
  const std::string http_url = "http://127.0.0.1:" + std::to_string(service.port()) + "/pkg.tar.gz";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string warning;
  };
  // The order matters: the second case removes the marker and nothing puts it back. The plain-HTTP
  // case has to run while the marker is still there, so that the address alone is the reason for
  // the refusal.
  const std::vector<Case> cases = {
      {"plain-HTTP package",
       [&] {
         service.script("GET", "/agent/latest.json",
                        Answer::json(200, manifest("0.3.0", http_url, "c2ln")));
       },
       "atualização 0.3.0 não oferecida: o endereço do pacote de atualização não é um endereço "
       "HTTPS: " +
           http_url},
      {"installation without the marker",
       [&] {
         fs::remove(install / std::string(korvel_updater::kInstallMarker));
         offer("0.3.0");
       },
       "atualização 0.3.0 não oferecida: esta instalação (" + install.string() +
           ") é atualizada por quem a instalou, não pelo próprio Agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto before = command_events().size();
    auto answer = call("check_update");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    const auto logged = command_events();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().level, log::Level::Warn);
    EXPECT_EQ(logged.back().message, c.warning);
    // The slot keeps the update it held; nothing was downloaded.
    EXPECT_EQ(pending_version(), "0.2.0");
    // The refusal comes at the check, before any package is fetched, so the user is not offered
    // something that would fail after the download.
    EXPECT_EQ(downloads(), 0u);
  }
}

TEST_F(UpdateCommandsTest, AnUpdaterThatCannotBeBuiltIsAWarningAndNull) {
  struct Case {
    std::optional<korvel_updater::UpdaterSettings> settings;
    std::string warning;
  };
  // Each variant breaks one setting of an otherwise working configuration, so the warning can only
  // come from that setting. The empty optional further down stands for a shell with no updater
  // registered.
  auto no_key = settings();
  no_key.pubkey.clear();
  auto no_endpoint = settings();
  no_endpoint.endpoints = {};
  const std::vector<Case> cases = {
      {no_key, "updater indisponível: nenhuma chave pública de atualização está configurada"},
      {no_endpoint, "updater indisponível: nenhum endereço de atualização está configurado"},
      {std::nullopt, "updater indisponível: o atualizador automático não está registrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // Takes effect on the next command, because the application hands out its current settings
    // each time it is asked.
    app.set_updater(c.settings);
    const auto before = command_events().size();
    auto answer = call("check_update");
    EXPECT_EQ(answer.json, "null");
    const auto logged = command_events();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().level, log::Level::Warn);
    EXPECT_EQ(logged.back().message, c.warning);
  }
  // The configuration is rejected before any network traffic, so not even the manifest was
  // requested.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(pending_version(), std::nullopt);
}

TEST_F(UpdateCommandsTest, InstallWithoutAPendingUpdateAnswersNoUpdate) {
  auto answer = call("install_update");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, kNoUpdate);
  // A check that finds nothing does not change that.
  offer("0.1.3");
  EXPECT_EQ(call("check_update").json, "null");
  // The 0.1.3 manifest names the running version, so that check stored nothing and the answer is
  // the same as before it.
  EXPECT_EQ(call("install_update").json, kNoUpdate);
  EXPECT_TRUE(command_events().empty());
  EXPECT_TRUE(app.restarts().empty());
}

TEST_F(UpdateCommandsTest, AFailedInstallLeavesTheInstallationAndCanBeTriedAgain) {
  const std::string package = tar_gz(new_version());
  std::string tampered = package;
  // Flips the lowest bit of the middle byte. The length stays the same, so the size cannot give
  // the change away.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
  const auto before = snapshot();

  // The package served is not the one signed; then the download fails; then it is right.
  publish("0.2.0", tampered, sign(package));
  ASSERT_TRUE(call("check_update").ok);
  auto answer = call("install_update");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.code(), "update_failed");
  EXPECT_EQ(answer.value()["message"].get<std::string>(),
            "falha ao instalar a atualização: a assinatura do pacote não confere com o conteúdo");
  EXPECT_TRUE(answer.value()["reason"].is_null());
  // Nothing was unpacked, and nothing was left beside the installation either.
  EXPECT_EQ(snapshot(), before);
  // The record is back: "Tentar de novo" downloads again.
  EXPECT_EQ(pending_version(), "0.2.0");

  // Only the download is scripted. The retry needs no new check because the failed attempt
  // returned its record to the slot.
  service.script("GET", "/pkg.tar.gz", Answer::json(500, ""));
  EXPECT_EQ(call("install_update").json,
            R"({"code":"update_failed","message":"falha ao instalar a atualização: Download )"
            R"(request failed with status: 500","reason":null})");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(pending_version(), "0.2.0");
  // A failed installation is reported through its answer only; neither attempt logs under the
  // commands' target.
  EXPECT_TRUE(command_events().empty());
  EXPECT_TRUE(app.restarts().empty());

  service.script("GET", "/pkg.tar.gz", package_answer(package));
  // The answer is ignored here: the recorded restart counts as a success, after which a real
  // process would no longer be there to answer.
  call("install_update");
  EXPECT_EQ(app.restarts().size(), 1u);
  EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");
  // The tampered package, the 500 and the good package: each attempt downloads anew and nothing is
  // kept from a failed one.
  EXPECT_EQ(downloads(), 3u);
  EXPECT_EQ(pending_version(), std::nullopt);
}

TEST_F(UpdateCommandsTest, AFailedInstallDoesNotPutBackAnOlderRecord) {
  const std::string package = tar_gz(new_version());
  Answer slow;
  // The first download is held for 2.5 s and the second, started later, for 5 s, so 0.2.0 is bound
  // to fail first. Both signatures are made over other data, so each failure comes only once its
  // download has finished.
  slow.delay = std::chrono::milliseconds(2500);
  publish("0.2.0", package, sign(package + "x"), slow);
  ASSERT_TRUE(call("check_update").ok);
  const auto older = calls.dispatch(app, "install_update");
  // Once the package has been requested, the installation has taken its record, so the next check
  // writes into an empty slot.
  ASSERT_TRUE(eventually([&] { return downloads() == 1; }));

  // While 0.2.0 downloads, a check finds 0.3.0 and a second installation takes it.
  Answer slower;
  slower.delay = std::chrono::milliseconds(5000);
  publish("0.3.0", package, sign(package + "y"), slower);
  EXPECT_EQ(call("check_update").value()["version"], "0.3.0");
  const auto newer = calls.dispatch(app, "install_update");
  ASSERT_TRUE(eventually([&] { return downloads() == 2; }));
  // Guards the scenario: if 0.2.0 had already failed, it would have done so without a newer record
  // to give way to.
  ASSERT_FALSE(calls.answered(older));

  // 0.2.0 fails first and stays out: a newer check has filled the slot since it was taken.
  EXPECT_EQ(calls.wait(older)->code(), "update_failed");
  EXPECT_FALSE(calls.answered(newer));
  // Empty because 0.3.0 is still held by its own installation. An unconditional put-back would
  // show "0.2.0" here.
  EXPECT_EQ(pending_version(), std::nullopt);
  // 0.3.0 fails too and goes back.
  EXPECT_EQ(calls.wait(newer)->code(), "update_failed");
  // No check has run since 0.3.0 was taken, so its record may return, unlike that of 0.2.0.
  EXPECT_EQ(pending_version(), "0.3.0");
}

TEST_F(UpdateCommandsTest, InstallsRestartsAndTwoInstallsAtOnceInstallOnce) {
  const std::string package = tar_gz(new_version());
  publish("0.2.0", package, sign(package));
  ASSERT_TRUE(call("check_update").ok);

  // Neither dispatch waits, so both commands compete for the one record. Either may win, and the
  // checks below work out which one did.
  const auto first = calls.dispatch(app, "install_update");
  const auto second = calls.dispatch(app, "install_update");
  ASSERT_TRUE(eventually([&] { return app.restarts().size() == 1; }));
  EXPECT_EQ(app.restarts()[0], install / "bin" / "korvel-signing-agent");
  EXPECT_EQ(read_file(install / "bin" / "korvel-signing-agent"), "#!/bin/sh\necho 0.2.0\n");
  EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");

  // One of the two found the slot empty; the other restarted, so its command never answered
  // (the shell's stand-in only marks the call as dropped).
  auto a = calls.wait(first);
  auto b = calls.wait(second);
  ASSERT_TRUE(a && b);
  const bool first_installed = a->json != kNoUpdate;
  EXPECT_EQ((first_installed ? b : a)->json, kNoUpdate);
  // code() gives an empty string for an answer without a "code", so this says only that the
  // installing call did not end in a command error.
  EXPECT_EQ((first_installed ? a : b)->code(), "");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(pending_version(), std::nullopt);

  const auto logged = command_events();
  // One event for two calls: the one that found the slot empty logs nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Info);
  EXPECT_EQ(logged[0].message, "atualização instalada; reiniciando");
}

TEST_F(UpdateCommandsTest, ARestartThatFailsIsAnsweredAsSuchNotAsAFailedInstall) {
  const std::string package = tar_gz(new_version());
  publish("0.2.0", package, sign(package));
  ASSERT_TRUE(call("check_update").ok);
  // This reason must reappear inside the parentheses of the message, next to the advice to reopen
  // the Agent by hand.
  app.set_restart_failure("não foi possível iniciar /x: arquivo ou pasta inexistente");
  auto answer = call("install_update");
  EXPECT_EQ(answer.json,
            R"({"code":"restart_failed","message":"a atualização foi instalada, mas o Agent )"
            R"(não pôde ser reiniciado (não foi possível iniciar /x: arquivo ou pasta )"
            R"(inexistente); feche o Agent e abra-o de novo","reason":null})");
  EXPECT_EQ(app.restarts().size(), 1u);
  // The new version stays in place; a failed restart does not roll the installation back.
  EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");
  const auto logged = command_events();
  // A successful restart leaves one event; here a second one follows it, at error level.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].level, log::Level::Error);
}

// An update installed while an operation is open: a link arrives while "Baixando…" is shown
// and its request is loaded. The restart waits for the operation to end, and the service hears
// only what it would have heard without the update.
TEST_F(UpdateCommandsTest, AnOpenOperationHoldsTheRestartBackUntilItEnds) {
  const std::string package = tar_gz(new_version());
  // Both endings run on the same fixture. The second round can install 0.2.0 again because the
  // configured running version is still 0.1.3.
  for (const std::string end : {"cancel", "window closed"}) {
    SCOPED_TRACE(end);
    FakeService signing;
    // Unique per round: "during-0" at first, then "during-1", since the cancelled operation of the
    // first round ends in one recorded restart.
    const std::string token = "during-" + std::to_string(app.restarts().size());
    signing.add_request(korvel_fake_service::SigningRequest{token});
    Answer slow;
    slow.delay = std::chrono::milliseconds(1500);
    publish("0.2.0", package, sign(package), slow);
    ASSERT_TRUE(call("check_update").ok);
    // Restarts add up over the rounds, so the checks below compare with this count and not with
    // fixed numbers.
    const auto restarts = app.restarts().size();

    const auto installing = calls.dispatch(app, "install_update");
    ASSERT_TRUE(eventually([&] { return downloads() > 0; }));
    auto opened = calls.call(app, "open_request",
                             {{"url", korvel_test::launch_link(signing.origin(), token)}});
    ASSERT_TRUE(opened.ok) << opened.json;
    ASSERT_TRUE(calls.call(app, "fetch_request").ok);

    const auto answer = calls.wait(installing);
    ASSERT_TRUE(answer.has_value());
    // The command answers now instead of waiting for the operation: the files are already replaced
    // and only the restart is put off.
    EXPECT_EQ(answer->json, R"({"restart":"after_operation"})");
    EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");
    EXPECT_EQ(app.restarts().size(), restarts) << "restarted with the operation open";
    // Installing must not cancel the open request behind the user's back, so the service has heard
    // of no cancellation yet.
    EXPECT_TRUE(signing.outcome(token)->cancel_reasons.empty());

    if (end == "cancel") {
      EXPECT_EQ(calls.call(app, "cancel").json, "null");
      // The restart happens in the background after the cancel command has answered, so it is
      // polled for.
      ASSERT_TRUE(eventually([&] { return app.restarts().size() == restarts + 1; }));
      // The cancellation had reached the service before the process would have been replaced.
      EXPECT_EQ(signing.outcome(token)->cancel_reasons, std::vector<std::string>{"user_cancelled"});
    } else {
      // The window closes: the operation is cancelled and the program ends; the installed
      // version starts next time, not now over the closed window.
      std::promise<void> done;
      korvel_signing_agent_lib::cancel_open_flow_at_exit(
          app, std::chrono::steady_clock::now() + std::chrono::seconds(5),
          [&done] { done.set_value(); });
      // Waits longer than the 5 s the cancellation is given, so running into that deadline still
      // counts as finishing and only a missing callback fails.
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(signing.outcome(token)->cancel_reasons, std::vector<std::string>{"user_cancelled"});
      // That something does not happen can only be checked by giving it time: a restart set off by
      // the end of the operation would be recorded in this pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(app.restarts().size(), restarts);
    }
  }
}

}  // namespace
