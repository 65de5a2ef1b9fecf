// The self-updater against a loopback HTTPS server (the fake service, with a throw-away CA given
// through SSL_CERT_FILE), with packages signed by minisign itself.

#include "korvel_updater/updater.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>

#include "korvel_base/owner.hpp"
#include "support/updater_fixture.hpp"

namespace korvel_updater {
namespace {

namespace fs = std::filesystem;
using korvel_fake_service::Answer;
using korvel_update_test::answer;
using korvel_update_test::base64;
using korvel_update_test::Entry;
using korvel_update_test::good_package;
using korvel_update_test::Keys;
using korvel_update_test::kNewAgent;
using korvel_update_test::read_file;
using korvel_update_test::tar_gz;
using korvel_update_test::unbase64;
using korvel_update_test::UpdaterTest;
using korvel_update_test::write_file;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Built from the library's own constants, so the platform keys and the expected error text below
// fit whichever architecture the tests are built for.
const std::string kPlatform = std::string(kTarget) + "-" + std::string(kArch);

// The endpoint template writes one placeholder with percent-encoded braces and the others with
// plain ones. Both spellings must be replaced, in the path and in the query alike, before the
// request is sent.
TEST_F(UpdaterTest, ChecksTheSinglePackageFormWithPlaceholdersReplaced) {
  service.script(
      Answer::json(200, manifest("0.2.0", "https://example.invalid/pkg.tar.gz", "c2ln")));
  auto s = settings(
      "/agent/{{target}}/%7B%7Barch%7D%7D/{{bundle_type}}/latest.json?v={{current_version}}");
  auto checked = Updater::build(s).value().check();
  ASSERT_TRUE(checked) << checked.error().message;
  // The result has two layers: the outer one is false on an error, the inner one is empty when
  // there is no update. Both are checked before the record is dereferenced.
  ASSERT_TRUE(checked.value());
  const UpdateRecord& r = *checked.value();
  EXPECT_EQ(r.version, "0.2.0");
  EXPECT_EQ(r.current_version, "0.1.3");
  EXPECT_EQ(r.notes, "Correções");
  EXPECT_EQ(r.pub_date, "2026-05-01T12:00:00Z");
  EXPECT_EQ(r.download_url, "https://example.invalid/pkg.tar.gz");
  EXPECT_EQ(r.signature, "c2ln");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/agent/linux/" + std::string(kArch) + "/" +
                                    std::string(kBundleType) + "/latest.json?v=0.1.3");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST_F(UpdaterTest, ConfiguredHeadersAndTheirAcceptAreSentInstead) {
  // An empty 204 is enough here, because the test looks at the request that was sent and not at an
  // update.
  service.script(answer(204, ""));
  auto s = settings();
  s.headers = {{"accept", "application/vnd.korvel+json"}, {"X-Canal", "beta"}};
  auto checked = Updater::build(s).value().check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked.value());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The configured name is in lower case, so a count of one shows that the default Accept was
  // replaced by a case-insensitive match. Two headers would mean the configured one was merely
  // added.
  EXPECT_EQ(requests[0].header_count("Accept"), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.korvel+json");
  EXPECT_EQ(requests[0].header("X-Canal"), "beta");
}

TEST_F(UpdaterTest, PerPlatformFormPrefersTheKeyWithTheBundleType) {
  const nlohmann::json entry_plain = {{"url", "https://example.invalid/plain"},
                                      {"signature", "cGxhaW4="}};
  const nlohmann::json entry_bundle = {{"url", "https://example.invalid/bundle"},
                                       {"signature", "YnVuZGxl"}};
  const nlohmann::json other = {{"url", "https://example.invalid/other"}, {"signature", "eA=="}};
  // The first case holds both the plain key and the one with the bundle type, and the longer key
  // must win. The second has only the plain key, which must then serve as the fallback. The
  // foreign platform in both must never be picked.
  struct Case {
    nlohmann::json platforms;
    std::string url;
  } cases[] = {
      {{{kPlatform, entry_plain},
        {kPlatform + "-" + std::string(kBundleType), entry_bundle},
        {"darwin-x86_64", other}},
       "https://example.invalid/bundle"},
      {{{"darwin-x86_64", other}, {kPlatform, entry_plain}}, "https://example.invalid/plain"},
  };
  for (const auto& c : cases) {
    // "name" stands for "version"; no notes, no date.
    service.script(Answer::json(
        200, nlohmann::json{{"name", "1.0.0-rc.1"}, {"platforms", c.platforms}}.dump()));
    auto checked = updater().check();
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_TRUE(checked.value());
    EXPECT_EQ(checked.value()->version, "1.0.0-rc.1");
    EXPECT_EQ(checked.value()->download_url, c.url);
    EXPECT_FALSE(checked.value()->notes);
    EXPECT_FALSE(checked.value()->pub_date);
  }
}

// A release candidate of the running version counts as older than it: 0.1.3-rc.9 comes before
// 0.1.3 in semantic versioning, although its text is longer.
TEST_F(UpdaterTest, NoUpdateFor204AndVersionsNotGreater) {
  service.script(answer(204, ""));
  for (const char* version : {"0.1.3", "0.1.2", "0.1.3-rc.9", "0.0.9"}) {
    service.script(Answer::json(200, manifest(version, "https://example.invalid/p", "c2ln")));
  }
  // Five checks use up the five scripted answers, the 204 and the four versions, so this count
  // must follow the list above. The printed index names the answer: 0 is the 204 and 3 is
  // 0.1.3-rc.9.
  for (int i = 0; i < 5; ++i) {
    auto checked = updater().check();
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_FALSE(checked.value()) << i;
  }
}

TEST_F(UpdaterTest, CheckErrorsCarryTheContractTexts) {
  const std::string url = "https://example.invalid/p";
  // The 500 carries a manifest that would otherwise be an update, so the status must be judged
  // before the body. February 30 has the shape of a date but is no real day, which a check of the
  // format alone would let through.
  struct Case {
    Answer answer;
    std::string message;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {Answer::json(500, manifest("0.2.0", url, "c2ln")),
       "update endpoint did not respond with a successful status code"},
      {Answer::json(404, ""), "update endpoint did not respond with a successful status code"},
      {Answer::json(200, nlohmann::json{{"version", "0.2.0"},
                                        {"pub_date", "2026-02-30T12:00:00Z"},
                                        {"url", url},
                                        {"signature", "c2ln"}}
                             .dump()),
       "invalid value for `pub_date`: "},
      {Answer::json(200, nlohmann::json{{"version", "0.2.0"},
                                        {"pub_date", "1 de maio de 2026"},
                                        {"url", url},
                                        {"signature", "c2ln"}}
                             .dump()),
       "invalid value for `pub_date`: "},
      {Answer::json(200,
                    nlohmann::json{{"version", "0.2.0"},
                                   {"platforms",
                                    {{"darwin-x86_64", {{"url", url}, {"signature", "c2ln"}}},
                                     {"windows-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}
                        .dump()),
       "the platform `" + kPlatform + "` was not found in the response `platforms` object"},
      {Answer::json(200, nlohmann::json{{"version", "0.2.0"}, {"signature", "c2ln"}}.dump()),
       "the `url` field was not set on the updater response"},
      {Answer::json(
           200, nlohmann::json{{"version", "0.2.0"}, {"platforms", {{kPlatform, {{"url", url}}}}}}
                    .dump()),
       "the `signature` field was not set on the updater response"},
      {Answer::json(200,
                    nlohmann::json{{"version", "dois"}, {"url", url}, {"signature", "x"}}.dump()),
       "invalid value for `version`: "},
      {Answer::json(200, "<html>manutenção</html>"), "the update manifest is not valid JSON"},
  };
  // The answers are queued in table order and each check below takes the next one, so both loops
  // must walk the table in the same order.
  for (auto& c : cases) service.script(c.answer);
  for (const auto& c : cases) {
    auto checked = updater().check();
    ASSERT_FALSE(checked) << c.message;
    // Messages that end in a colon go on with a detail about the bad value, which the test leaves
    // open. The others must match to the last character.
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(checked.error().message, StartsWith(c.message));
    } else {
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

TEST_F(UpdaterTest, AnUntrustedServerIsAnError) {
  ::setenv("SSL_CERT_FILE", (tmp.path / "no-such-ca.pem").c_str(), 1);
  // This answer would offer an update if the connection were accepted, so the failure below can
  // come only from the missing CA file.
  service.script(Answer::json(200, manifest("0.2.0", "https://example.invalid/p", "c2ln")));
  auto checked = updater().check();
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().message,
              AllOf(StartsWith("falha de conexão com https://"),
                    HasSubstr("não foi possível estabelecer uma conexão segura com o servidor")));
}

// Each case spoils one field of otherwise valid settings, and build() itself must report it,
// before any check is made. Plain HTTP is refused even for a loopback address, and a version needs
// all three numbers, so 0.1 is not enough.
TEST_F(UpdaterTest, BuildFailsWithoutAUsableEndpointOrKey) {
  struct Case {
    void (*change)(UpdaterSettings&);
    std::string message;
  } cases[] = {
      {[](UpdaterSettings& s) { s.endpoints.clear(); },
       "nenhum endereço de atualização está configurado"},
      {[](UpdaterSettings& s) { s.endpoints = {"http://127.0.0.1/latest.json"}; },
       "o endereço de atualização não é um endereço HTTPS: http://127.0.0.1/latest.json"},
      {[](UpdaterSettings& s) { s.pubkey.clear(); },
       "nenhuma chave pública de atualização está configurada"},
      {[](UpdaterSettings& s) { s.pubkey = "bm90IGEga2V5"; },
       "a chave pública de atualização configurada não é uma chave minisign válida"},
      {[](UpdaterSettings& s) { s.current_version = "0.1"; },
       "a versão em execução não é uma versão válida: 0.1"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case keep one case's damage out of the next.
    auto s = settings();
    c.change(s);
    auto built = Updater::build(s);
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().message, c.message);
  }
}

TEST_F(UpdaterTest, InstallsPackagesSignedWithEitherKindAndReplacesTheWholeFolder) {
  // Both rounds share one fixture, so the second installs over what the first one left and must
  // still end in exactly the same tree.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    const std::string package = tar_gz(good_package());
    const auto record = offer(package, sign(package, legacy));
    const auto updater = this->updater();
    const auto installed = updater.download_and_install(record);
    ASSERT_TRUE(installed) << installed.error().message;

    // Keys are paths inside the installation, and values are file contents, "<dir>" for a folder
    // or an arrow and the target for a symbolic link. Keys with "beside: " name what stands next
    // to the installation. The whole map is compared, so an old file that survived or a work
    // folder left behind fails the test as surely as a missing new file.
    const std::map<std::string, std::string> expected = {
        {"bin", "<dir>"},
        {"bin/korvel-signing-agent", kNewAgent},
        {"share", "<dir>"},
        {"share/korvel", "<dir>"},
        {"share/korvel/notes.txt", "0.2.0"},
        {"share/korvel/current", "-> notes.txt"},
        {"share/korvel/same", "0.2.0"},
        {".korvel-self-update", "marker 0.2.0"},
        {"beside: korvel-signing-agent", ""},
    };
    EXPECT_EQ(snapshot(), expected);
    // The map carries no permission bits, so the mode of the installation folder is checked apart.
    EXPECT_EQ(fs::status(install).permissions(), fs::perms(0755));
    EXPECT_EQ(updater.executable(), install / "bin" / "korvel-signing-agent");

    const auto requests = service.requests();
    // Calling back() on an empty vector is undefined, hence the ASSERT. The package download is
    // the last request, whatever came before it.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "/pkg.tar.gz");
    EXPECT_EQ(requests.back().header("Accept"), "application/octet-stream");
  }
}

TEST_F(UpdaterTest, WorkFoldersOfAKilledInstallAreRemovedByTheNextOne) {
  // What installs killed before and after their swap leave, beside names that are not ours.
  const fs::path beside = install.parent_path();
  // A work folder is recognised here by the installation's name, ".update-" and six characters,
  // with ".old" after them for the replaced tree. This one and the next must go.
  write_file(beside / ".korvel-signing-agent.update-Ab12cd" / "bin" / "korvel-signing-agent",
             "half");
  write_file(beside / ".korvel-signing-agent.update-Zz99zz.old" / "share" / "x", "old");
  // The name fits the pattern, but this is a plain file and not a folder, so it must stay.
  write_file(beside / ".korvel-signing-agent.update-Qq11qq", "a file");
  // Seven characters follow ".update-" here instead of six, and the next entry starts with another
  // program's name. Neither may be removed.
  write_file(beside / ".korvel-signing-agent.update-backup2" / "x", "someone else's");
  write_file(beside / ".outro.update-Ab12cd" / "x", "another program's");

  const std::string package = tar_gz(good_package());
  const auto record = offer(package, sign(package, false));
  const auto installed = updater().download_and_install(record);
  ASSERT_TRUE(installed) << installed.error().message;
  // A set is used because directory_iterator gives the entries in no particular order. Comparing
  // all the names also shows that the install left no lock file or work folder of its own.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(beside)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{
                      "korvel-signing-agent", ".korvel-signing-agent.update-Qq11qq",
                      ".korvel-signing-agent.update-backup2", ".outro.update-Ab12cd"}));
  EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");
}

TEST_F(UpdaterTest, NothingIsReplacedWhenThePackageIsRefused) {
  const std::string good = tar_gz(good_package());
  const Keys other = make_keys("other");
  // Adds one entry to a package that is otherwise good and packs it again, so that a refusal can
  // be blamed on that entry alone.
  const auto with_entry = [](Entry e) {
    auto entries = good_package();
    entries.push_back(std::move(e));
    return tar_gz(entries);
  };

  // Each case is signed over its final package unless the signature is what it tests; otherwise
  // the signature check would refuse it first and the unpacking rules would never be reached.
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string message;  // a part of the error's message
    std::uint64_t max_unpacked = kMaxUnpackedBytes;
  };
  std::vector<Case> cases;
  cases.push_back({"another key", good, sign(good, false, &other),
                   "o pacote foi assinado com outra chave (chave "});
  {
    std::string tampered = good;
    // Flips a single bit in the middle, so the length stays the same and only the content differs
    // from what was signed.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
    const std::string mismatch = "a assinatura do pacote não confere com o conteúdo";
    cases.push_back({"tampered package", tampered, sign(good, false), mismatch});
    cases.push_back({"tampered package, legacy", tampered, sign(good, true), mismatch});
  }
  {
    // sign() gives the signature file in base64, so it is decoded, edited and encoded again. The
    // edit touches only the trusted comment: the signature over the package still matches, and the
    // refusal must come from the separate signature that covers the comment.
    std::string file = unbase64(sign(good, false));
    const auto at = file.find("korvel-signing-agent 0.2.0");
    ASSERT_NE(at, std::string::npos);
    // The 26 is the length of the text being replaced: 20 characters of name, a space and 5 of
    // version.
    file.replace(at, 26, "korvel-signing-agent 9.9.9");
    cases.push_back({"tampered trusted comment", good, base64(file),
                     "o comentário confiável da assinatura do pacote não é autêntico"});
  }
  // The second name starts inside the package: bin, back to the top, then one level above it. A
  // check of the leading characters alone would miss it.
  for (std::string name : {"../escaped.txt", "./bin/../../escaped.txt"}) {
    const auto p = with_entry({name, 'f', "x"});
    cases.push_back({"entry " + name, p, sign(p, false),
                     "o pacote contém um item que sai da própria pasta: " + name});
  }
  {
    // The path lies in the test's own temporary folder, so that a wrongly unpacked file would do
    // no harm and would be found by the checks at the end of the loop.
    const std::string absolute = (tmp.path / "escaped.txt").string();
    const auto p = with_entry({absolute, 'f', "x"});
    cases.push_back({"absolute entry", p, sign(p, false),
                     "o pacote contém um item com caminho absoluto: " + absolute});
  }
  // A symbolic link's target counts from the folder that holds the link. From share,
  // "../share/../.." goes to the top, into share, back to the top and then out, so the whole path
  // has to be followed and not just its beginning.
  for (std::string target : {"/etc/passwd", "../../escaped", "../share/../..", "."}) {
    // "." is inside, but "link/.." would climb out of it.
    const std::string link_name = target == "." ? "./link" : "./share/link";
    auto entries = good_package();
    entries.push_back({link_name, 'l', target});
    // Read as text, this target ends at the package's top folder. On disk, link already is that
    // folder, so the ".." after it leads one level higher.
    if (target == ".") entries.push_back({"./bin/up", 'l', "../link/.."});
    const auto p = tar_gz(entries);
    cases.push_back({"link to " + target, p, sign(p, false),
                     "o pacote contém um link que aponta para fora da própria pasta: "});
  }
  {
    // A hard link's target in a tar archive counts from the top of the archive, not from the
    // link's folder. Measured from share this target would seem to stay inside; measured from the
    // top it leaves.
    const auto p = with_entry({"./share/hard", 'h', "../outside"});
    cases.push_back({"hard link out", p, sign(p, false),
                     "o pacote contém um link que aponta para fora da própria pasta: "});
  }
  {
    // "a/up -> .." is inside ("a/.." is the folder itself), but linked as "esc" one level up
    // the same text leaves the installation, and "share/out -> ../esc/escaped.txt" with it.
    auto entries = good_package();
    // The order matters: an archive's hard link refers to an entry that came earlier, so a/up
    // stands before esc. The expected message names esc, so the refusal falls on the hard link
    // itself and not on the later link that would use it.
    entries.push_back({"./a/", 'd', "", 0755});
    entries.push_back({"./a/up", 'l', ".."});
    entries.push_back({"./esc", 'h', "a/up"});
    entries.push_back({"./share/out", 'l', "../esc/escaped.txt"});
    const auto p = tar_gz(entries);
    cases.push_back({"hard link to a symbolic link", p, sign(p, false),
                     "o pacote contém um link físico para um link simbólico: ./esc -> a/up"});
  }
  {
    // 1 MiB of zeros packs into about a kilobyte; the limit is lowered to keep the test small.
    const auto p = with_entry({"./share/zeros", 'f', std::string(std::size_t{1} << 20, '\0')});
    Case c{"unpacks past the limit", p, sign(p, false),
           "o pacote descompactado é grande demais (o limite é de 65536 bytes)", 65536};
    // Shows that the package is small as a download, so only its unpacked size, 1048576 bytes
    // against a limit of 65536, can be the reason for the refusal.
    EXPECT_LT(p.size(), std::size_t{16384});
    cases.push_back(std::move(c));
  }
  {
    // Entries without data count too: their headers.
    std::vector<Entry> entries = good_package();
    // A tar header takes 512 bytes, so 200 empty files need at least 102400 bytes, above the limit
    // of 65536 even though they hold no data.
    for (int i = 0; i < 200; ++i) entries.push_back({"./e/" + std::to_string(i), 'f', ""});
    const auto p = tar_gz(entries);
    cases.push_back({"too many entries", p, sign(p, false),
                     "o pacote descompactado é grande demais (o limite é de 65536 bytes)", 65536});
  }
  {
    const auto p = with_entry({"./share/fifo", 'p', ""});
    cases.push_back(
        {"fifo", p, sign(p, false), "o pacote contém um dispositivo, FIFO ou socket: "});
  }
  {
    const auto p = tar_gz({{"./share/readme", 'f', "no agent here"}});
    cases.push_back(
        {"no executable", p, sign(p, false), "o pacote não contém o programa do Agent ("});
  }
  {
    // The text is properly signed, so it passes the signature check and fails only when it is
    // opened as an archive.
    const std::string p = "this is not an archive";
    cases.push_back({"not an archive", p, sign(p, false),
                     "o pacote não é um arquivo tar compactado com gzip: "});
  }

  // Taken once for all cases: since none may change anything, each must leave exactly this state,
  // and damage done by one would show at once.
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = offer(c.package, c.signature);
    auto s = settings();
    s.max_unpacked_bytes = c.max_unpacked;
    const auto installed = Updater::build(s).value().download_and_install(record);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().message, HasSubstr(c.message));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(tmp.path / "escaped.txt"));
    EXPECT_FALSE(fs::exists(tmp.path / "opt" / "escaped.txt"));
  }
}

TEST_F(UpdaterTest, DownloadFailuresLeaveTheInstallation) {
  const auto before = snapshot();
  // These answers are tied to a method and a path, so the manifest and the package are scripted
  // separately. The record from the one check then serves for both downloads.
  service.script("GET", "/agent/latest.json",
                 Answer::json(200, manifest("0.2.0", service.origin() + "/pkg.tar.gz", "c2ln")));
  service.script("GET", "/pkg.tar.gz", Answer::json(404, ""));
  auto record = updater().check().value();
  ASSERT_TRUE(record);
  auto installed = updater().download_and_install(*record);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "Download request failed with status: 404");

  // A package announced larger than the limit is not read.
  auto huge = answer(200, "", {{"Content-Length", std::to_string(kMaxPackageBytes + 1)}});
  // The body is empty, so the announced length is the only thing that can lead to the size error
  // expected below.
  huge.close = true;
  service.script("GET", "/pkg.tar.gz", huge);
  installed = updater().download_and_install(*record);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message, AllOf(StartsWith("a resposta de https://"),
                                               HasSubstr(" é grande demais (o limite é de ")));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(UpdaterTest, DownloadsFollowRedirectsToHttpsOnly) {
  const std::string package = tar_gz(good_package());
  // The record is not const because its download address is pointed at the redirect below. The
  // package itself stays scripted at /pkg.tar.gz, where the second attempt ends up.
  auto record = offer(package, sign(package, false));
  const auto before = snapshot();
  record.download_url = service.origin() + "/moved";
  // The redirect leads to the same port and path but with plain http, so the scheme is what must
  // stop it.
  service.script(
      "GET", "/moved",
      Answer::redirect(302, "http://127.0.0.1:" + std::to_string(service.port()) + "/pkg.tar.gz"));
  auto installed = updater().download_and_install(record);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message,
              AllOf(StartsWith("falha de conexão com https://"),
                    EndsWith(": o servidor indicou um endereço que não é HTTPS")));
  EXPECT_EQ(snapshot(), before);

  service.script("GET", "/moved", Answer::redirect(302, service.origin() + "/pkg.tar.gz"));
  installed = updater().download_and_install(record);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");
}

TEST_F(UpdaterTest, AnInstallationWithoutTheMarkerIsNotTouched) {
  // As a shared prefix or a distribution's package would be laid out.
  fs::remove(install / std::string(kInstallMarker));
  // Taken after the marker is gone, so that the comparison does not count its removal as a change.
  const auto before = snapshot();
  const std::string package = tar_gz(good_package());
  const auto record = offer(package, sign(package, false));
  const auto installed = updater().download_and_install(record);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().message,
              AllOf(StartsWith("esta instalação ("),
                    EndsWith(") é atualizada por quem a instalou, não pelo "
                             "próprio Agent")));
  EXPECT_EQ(snapshot(), before);
  // The package was not even fetched.
  for (const auto& r : service.requests()) EXPECT_NE(r.target, "/pkg.tar.gz");
}

TEST_F(UpdaterTest, AnInstallationThisUserCannotWriteIsAnError) {
  const std::string package = tar_gz(good_package());
  const auto record = offer(package, sign(package, false));
  // Built before the permissions change and the fork, so the child does nothing but the attempt
  // itself.
  const auto updater = this->updater();
  const auto before = snapshot();
  // The parent folder is closed as well, because an install works beside the installation and
  // swaps folders there, which needs write permission on the parent.
  fs::permissions(install.parent_path(), fs::perms(0555));
  fs::permissions(install, fs::perms(0555));
  // As root, permission bits do not bind: the attempt runs as "nobody" in a child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, since after setuid the process would no longer have the right to
    // change it. Exit code 3 marks a failure to drop root, apart from 1 for a wrong result. The
    // child leaves through _exit, so it runs neither the fixture's cleanup nor the remaining
    // tests.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const auto installed = updater.download_and_install(record);
    const bool refused = !installed && installed.error().message.starts_with(
                                           "sem permissão para gravar na pasta de instalação " +
                                           updater.install_dir().string() + "; ");
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Write permission is restored before the child's result is judged: a failing ASSERT ends the
  // test there, and an ordinary user could not empty a read-only folder afterwards.
  fs::permissions(install.parent_path(), fs::perms(0755));
  fs::permissions(install, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(snapshot(), before);
}

// Installs lock a file beside the installation, opened for writing as network file systems
// require of an exclusive lock. Whatever stands under that name and is not this user's plain file
// is neither followed nor waited on: the update is not offered, nothing is fetched or replaced,
// and the planted entry stays as it was.
TEST_F(UpdaterTest, ALockFileThatCannotBeHadIsNeitherOfferedNorFollowed) {
  const fs::path beside = install.parent_path();
  const fs::path lock = beside / ".korvel-signing-agent.update-lock";
  const fs::path target = beside / "alvo";
  const std::string package = tar_gz(good_package());
  const auto record = offer(package, sign(package, false));
  // Each function runs just before its own round. The FIFO has no reader, so an ordinary blocking
  // open for writing would hang the test instead of failing it.
  const std::vector<std::pair<std::string, std::function<void()>>> planted = {
      {"link to a missing file", [&] { fs::create_symlink(target, lock); }},
      {"link to a file",
       [&] {
         write_file(target, "intacto");
         fs::create_symlink(target, lock);
       }},
      {"folder", [&] { fs::create_directory(lock); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"another user's file",
       [&] {
         write_file(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), ::geteuid() + 1, ::getegid()), 0);
       }},
  };
  for (const auto& [name, plant] : planted) {
    SCOPED_TRACE(name);
    if (name == "another user's file" && ::geteuid() != 0) continue;  // chown needs root
    plant();
    const auto before = snapshot();
    const auto updater = this->updater();
    const auto allowed = updater.installable(record);
    ASSERT_FALSE(allowed);
    EXPECT_THAT(allowed.error().message,
                StartsWith("não foi possível reservar a pasta " + beside.string() + ": "));
    const auto installed = updater.download_and_install(record);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, allowed.error().message);
    EXPECT_EQ(snapshot(), before);
    // If the target exists, it must still hold its text. If it was never planted, both sides are
    // empty, and a file created through the link would show in the snapshot as a new name beside
    // the installation.
    EXPECT_EQ(fs::exists(target) ? read_file(target) : "", fs::exists(target) ? "intacto" : "");
    for (const auto& r : service.requests()) EXPECT_NE(r.target, "/pkg.tar.gz");
    // remove() takes away a link and not what it points to, and it also handles an empty folder or
    // a FIFO. For a target that does not exist it just returns false, so every round starts clean.
    fs::remove(lock);
    fs::remove(target);
  }
}

// While another install holds the lock, an install is refused without touching anything, and the
// update is still offered: the lock works, it is only busy. Once it is let go, the install runs
// and leaves no lock file behind.
TEST_F(UpdaterTest, AnInstallWaitsForNoneThatHoldsTheLock) {
  const fs::path lock = install.parent_path() / ".korvel-signing-agent.update-lock";
  const std::string package = tar_gz(good_package());
  const auto updater = this->updater();
  {
    // The inner block limits the life of this descriptor: closing it at the end of the block
    // releases the lock for the second install.
    korvel_base::Fd held(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // An open file description lock conflicts even with another open in the same process, which is
    // what happens here. A classic F_SETLK lock belongs to the process and would not hold back the
    // updater. The zeroed start and length cover the whole file.
    ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &whole), 0);
    // The lock file already exists at this point, so the snapshot includes it, and the refused
    // install must leave it there too.
    const auto before = snapshot();
    const auto record = offer(package, sign(package, false));
    EXPECT_TRUE(updater.installable(record));
    const auto installed = updater.download_and_install(record);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, "outra atualização do Agent está em andamento");
    EXPECT_EQ(snapshot(), before);
    ::unlink(lock.c_str());
  }
  const auto installed = updater.download_and_install(offer(package, sign(package, false)));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(install / "share" / "korvel" / "notes.txt"), "0.2.0");
  // symlink_status looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
}

}  // namespace
}  // namespace korvel_updater
