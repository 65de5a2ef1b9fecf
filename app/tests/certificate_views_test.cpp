// The certificate listing commands through the dispatcher, against the fake PKCS#11 module
// holding certificates with a CNPJ, a CPF and neither; the view's validity at the boundaries;
// the test-only mark; and the rescan that reloads every module.

#include "korvel_signing_agent_lib/commands/certificate_views.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "korvel_sign_core/x509.hpp"
#include "pkcs11_fake.hpp"
#include "scoped_env.hpp"
#include "support/fake_app.hpp"
#include "support/pooled_app.hpp"
#include "test_certs.hpp"

namespace {

namespace x509 = korvel_sign_core::x509;
using korvel_sign_core::CertificateRef;
using korvel_sign_core::testing::FakeModule;
using korvel_sign_core::testing::TempDir;
using korvel_signing_agent_lib::commands::CertificateView;
using korvel_test::CertSpec;
using korvel_test::make_certificate;
using korvel_test::PooledApp;
using korvel_test::TestKey;
using korvel_test::to_bytes;
using json = nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// Whole seconds, with the fraction cut off, to match the one-second resolution of the validity
// dates built from it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// 2031-03-07T23:59:59Z
constexpr std::int64_t kSeventhOfMarch = 1930694399;

// Each test starts with four certificate files in a temporary folder and a fake token that refers
// to them by path. A test may call configure again with another layout, since the files stay in
// place; the stored fingerprints are the ids the views are compared with.
class CertificateViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CA key outlives the lambda below, which signs every leaf with it; the CA certificate
    // itself is self-signed.
    const TestKey ca_key = TestKey::ec();
    CertSpec ca;
    ca.subject = {{"CN", "AC Teste"}};
    ca.ca = true;
    // Bit 5 is keyCertSign in the X.509 key usage. The CA lies on the token beside the leaves, yet
    // the listing tests expect three views, so it must not be offered as a signing certificate.
    ca.key_usage = std::vector<int>{5};
    write("ca.der", make_certificate(ca, ca_key, ca_key));

    // Builds one leaf, writes it to disk and returns the fingerprint of the same DER bytes, which
    // the tests expect as the view's id. It captures ca and ca_key by reference, so it is usable
    // only inside SetUp.
    auto leaf = [&](const char* file, const char* cn, std::uint8_t serial,
                    std::vector<korvel_test::OtherNameSpec> names, std::int64_t not_before,
                    std::int64_t not_after) {
      CertSpec spec;
      spec.subject = {{"CN", cn}};
      // The issuer must equal the CA's subject for the leaf to chain to it; it is also where the
      // "AC Teste" shown in the views comes from.
      spec.issuer = ca.subject;
      spec.serial = {serial};
      spec.ca = false;
      // Bits 0 and 1 are digitalSignature and nonRepudiation, the usages of a signing certificate.
      spec.key_usage = std::vector<int>{0, 1};
      spec.other_names = std::move(names);
      spec.not_before = not_before;
      spec.not_after = not_after;
      // The leaf's own key is made here and dropped. The token gets no key entry, so these
      // certificates can be listed but not signed with.
      const auto der = make_certificate(spec, TestKey::ec(), ca_key);
      write(file, der);
      return x509::fingerprint(der);
    };
    // Read once, so that the three validity windows are relative to the same instant.
    const std::int64_t now = unix_now();
    // A company's certificate carries the CNPJ and its representative's CPF: the CNPJ wins.
    company_ = leaf("company.der", "EMPRESA EXEMPLO LTDA:12345678000195", 0x10,
                    {{"2.16.76.1.3.3", to_bytes("12345678000195")},
                     {"2.16.76.1.3.1", to_bytes("0101198012345678909")}},
                    now - 86400, kSeventhOfMarch);
    // The value is a birth date of 8 digits followed by the CPF: 01011980, then 12345678909. The
    // view masks that CPF to ***.456.789-**. Ending at now - 1, the certificate has already
    // expired when a test lists it.
    person_ = leaf("person.der", "FULANA DE TAL:12345678909", 0x11,
                   {{"2.16.76.1.3.1", to_bytes("0101198012345678909")}}, now - 86400, now - 1);
    // Without other names there is no document to show. The start an hour ahead leaves the tests
    // ample time to see it as not yet valid.
    nobody_ = leaf("nobody.der", "SEM DOCUMENTO", 0x12, {}, now + 3600, now + 86400);
    // The underscore in Token_A stands for a space: the views are expected to say "Token A". The
    // leaves are given in the order in which the listing test expects them.
    fake.configure(
        "slot id=1 label=Token_A pin=1234\n"
        "cert slot=1 der=" +
        (dir_.path() / "ca.der").string() +
        " id=a0\ncert slot=1 der=" + (dir_.path() / "company.der").string() +
        " id=01\ncert slot=1 der=" + (dir_.path() / "person.der").string() +
        " id=02\ncert slot=1 der=" + (dir_.path() / "nobody.der").string() + " id=03\n");
  }

  void write(const std::string& name, const korvel_test::Bytes& der) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the module can read it.
    std::ofstream(dir_.path() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }

  std::string module_name() const { return fake.path().filename().string(); }

  korvel_test::CapturedEvents events;
  // Declared before the fake module, so it is destroyed after it: the folder object outlives the
  // module configured with paths inside it.
  TempDir dir_{"korvel-views"};
  FakeModule fake{KORVEL_FAKE_PKCS11};
  std::string company_, person_, nobody_;
  korvel_test::Calls calls;
};

TEST_F(CertificateViewsTest, ViewsOfACnpjACpfAndNeitherInListingOrder) {
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", false}}));
  auto listed = calls.call(app, "list_certificates");
  ASSERT_TRUE(listed.ok) << listed.json;
  // The first two began a day ago; the third begins in an hour: not valid yet, not expired.
  const auto begun = [&](std::size_t i) {
    // These dates depend on the day the test runs, so they are copied from the answer. The
    // company's end date is a literal instead: 23:59:59 UTC must still show as 7 March.
    return listed.value()[i]["not_before"].get<std::string>();
  };
  const json expected = json::parse(
      R"([{"id":")" + company_ +
      R"(","name":"EMPRESA EXEMPLO LTDA","document":"12.345.678/0001-95","kind":"e-CNPJ",)"
      R"("issuer":"AC Teste","not_before":")" +
      begun(0) +
      R"(","not_after":"2031-03-07","valid":true,"not_yet_valid":false,)"
      R"("token_label":"Token A","module":")" +
      module_name() +
      R"(","chain_len":1,"test_only":false,)"
      R"("user_pin_locked":false,"user_pin_final_try":false},)" +
      R"({"id":")" + person_ +
      R"(","name":"FULANA DE TAL","document":"***.456.789-**","kind":"e-CPF",)"
      R"("issuer":"AC Teste","not_before":")" +
      begun(1) + R"(","not_after":")" + listed.value()[1]["not_after"].get<std::string>() +
      R"(","valid":false,"not_yet_valid":false,"token_label":"Token A","module":")" +
      module_name() +
      R"(","chain_len":1,"test_only":false,)"
      R"("user_pin_locked":false,"user_pin_final_try":false},)" +
      R"({"id":")" + nobody_ +
      R"(","name":"SEM DOCUMENTO","document":null,"kind":"e-CPF","issuer":"AC Teste",)"
      R"("not_before":")" +
      begun(2) + R"(","not_after":")" + listed.value()[2]["not_after"].get<std::string>() +
      R"(","valid":false,"not_yet_valid":true,"token_label":"Token A","module":")" + module_name() +
      R"(","chain_len":1,"test_only":false,)"
      R"("user_pin_locked":false,"user_pin_final_try":false}])");
  // Equality of json objects ignores key order, so this checks the values alone; the text searches
  // below pin the order and the spacing.
  EXPECT_EQ(listed.value(), expected);
  // Keys in the record's order, written compactly.
  EXPECT_EQ(listed.json.rfind(R"([{"id":")" + company_ + R"(","name":"EMPRESA EXEMPLO LTDA",)", 0),
            0u);
  // A missing document is written as an explicit null; the key is not left out.
  EXPECT_NE(listed.json.find(R"("document":null,"kind":"e-CPF","issuer":"AC Teste","not_before")"),
            std::string::npos);
}

TEST_F(CertificateViewsTest, TheTestOnlyMarkGoesByTheModulesFileName) {
  // The same file name in another folder, marked test-only, marks the certificates of the
  // module found here too (that other path does not even load).
  PooledApp app(korvel_test::state_with(
      {{fake.path(), "Fake", false}, {dir_.path() / "elsewhere" / module_name(), "Outro", true}}));
  auto listed = calls.call(app, "rescan_certificates");
  ASSERT_TRUE(listed.ok) << listed.json;
  // Checked before the loop, which would pass on an empty list without testing anything.
  ASSERT_EQ(listed.value().size(), 3u);
  for (const auto& view : listed.value()) EXPECT_EQ(view["test_only"], true);
}

TEST_F(CertificateViewsTest, RescanReloadsEveryModuleAndListingDoesNot) {
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", true}}));
  ASSERT_TRUE(calls.call(app, "list_certificates").ok);
  // The baseline is whatever the first listing needed; only the changes after it are exact: none
  // for a listing, one for a rescan.
  const auto loaded = fake.counter("calls:Initialize");
  EXPECT_GE(loaded, 1u);
  ASSERT_TRUE(calls.call(app, "list_certificates").ok);
  EXPECT_EQ(fake.counter("calls:Initialize"), loaded);
  ASSERT_TRUE(calls.call(app, "rescan_certificates").ok);
  EXPECT_EQ(fake.counter("calls:Initialize"), loaded + 1);

  // No token: every rescan answers no_token, and each has reloaded the module.
  fake.configure("slot id=1 present=0");
  for (int i = 1; i <= 2; ++i) {
    auto answer = calls.call(app, "rescan_certificates");
    EXPECT_EQ(answer.json,
              R"({"code":"no_token","message":"nenhum token ou cartão conectado","reason":null})");
    // Configuring the fake starts its counters again, so the expected count is simply the number
    // of rescans in this loop.
    EXPECT_EQ(fake.counter("calls:Initialize"), static_cast<unsigned long>(i));
  }
  bool warned = false;
  for (const auto& e : events->events()) {
    // The message is compared first, so the code field is looked up only on events with that text;
    // at() would throw on an event lacking the field.
    warned |= e.message == "operação falhou: nenhum token ou cartão conectado" &&
              e.fields.at("code") == "no_token";
  }
  EXPECT_TRUE(warned);

  // A token without signing certificates is an empty list, not a failure.
  fake.configure("slot id=1 label=Vazio");
  EXPECT_EQ(calls.call(app, "rescan_certificates").json, "[]");
}

TEST_F(CertificateViewsTest, EachViewCarriesItsTokensPinState) {
  // Three tokens, one certificate each: a locked PIN, a PIN at its last try, a fresh one.
  fake.configure(
      "slot id=1 label=Bloqueado locked=1\ncert slot=1 der=" +
      (dir_.path() / "company.der").string() +
      "\nslot id=2 label=Ultima final_try=now\ncert slot=2 der=" +
      (dir_.path() / "person.der").string() +
      "\nslot id=3 label=Livre\ncert slot=3 der=" + (dir_.path() / "nobody.der").string() + "\n");
  PooledApp app(korvel_test::state_with({{fake.path(), "Fake", false}}));
  auto listed = calls.call(app, "list_certificates");
  ASSERT_TRUE(listed.ok) << listed.json;
  ASSERT_EQ(listed.value().size(), 3u);
  // Pairs of locked and final try, in slot order. A locked PIN is not also reported as being at
  // its last try.
  const std::pair<bool, bool> expected[] = {{true, false}, {false, true}, {false, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(listed.value()[i]["token_label"].get<std::string>());
    EXPECT_EQ(listed.value()[i]["user_pin_locked"], expected[i].first);
    EXPECT_EQ(listed.value()[i]["user_pin_final_try"], expected[i].second);
  }
  // Both after the test-only mark, as the last keys.
  std::vector<std::string> keys;
  // The ordered variant keeps the keys as they were written; plain json would sort them by name
  // and hide the record's order.
  const auto views = nlohmann::ordered_json::parse(listed.json);
  for (const auto& [key, value] : views[0].items()) {
    keys.push_back(key);
  }
  // The whole list is compared, so a key added to the view, removed or moved fails here until the
  // list is updated.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "document", "kind", "issuer",
                                            "not_before", "not_after", "valid", "not_yet_valid",
                                            "token_label", "module", "chain_len", "test_only",
                                            "user_pin_locked", "user_pin_final_try"}));
}

// With no module configured the answer is a failure with its own code, distinct from no_token,
// which means a module loaded but found no token.
TEST_F(CertificateViewsTest, NoModuleAtAllAnswersModuleNotFound) {
  PooledApp app(korvel_test::state_with({}));
  auto answer = calls.call(app, "list_certificates");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code(), "module_not_found");
}

// The view itself at fixed instants.
TEST(CertificateViewFrom, ValidityIncludesBothEndsToTheSecond) {
  // Only the fields the view needs for these checks are set; with no document given, the kind
  // falls back to e-CPF, as checked at the end.
  CertificateRef ref;
  ref.id = "ab";
  ref.info.not_before = x509::Instant(seconds(1'700'000'000));
  ref.info.not_after = x509::Instant(seconds(1'800'000'000));
  ref.module = "/";
  const auto at = [](std::int64_t s, int ms = 0) {
    return system_clock::time_point(seconds(s)) + std::chrono::milliseconds(ms);
  };
  struct Case {
    system_clock::time_point now;
    bool valid;
    bool not_yet_valid;  // only before the start: an expired certificate is not "not yet valid"
  };
  // The clock is compared in whole seconds: 1'800'000'000.999 still counts as the last valid
  // second, and 1'800'000'001 is the first expired one. Likewise 1'699'999'999.999 is still too
  // early.
  const Case cases[] = {
      {at(1'699'999'999), false, true},  {at(1'699'999'999, 999), false, true},
      {at(1'700'000'000), true, false},  {at(1'750'000'000), true, false},
      {at(1'800'000'000), true, false},  {at(1'800'000'000, 999), true, false},
      {at(1'800'000'001), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.time_since_epoch().count());
    const auto view = CertificateView::from(ref, c.now);
    EXPECT_EQ(view.valid, c.valid);
    EXPECT_EQ(view.not_yet_valid, c.not_yet_valid);
  }
  // A path without a file name is shown whole; the date is the UTC calendar day.
  const auto view = CertificateView::from(ref, at(1'750'000'000));
  EXPECT_EQ(view.module, "/");
  // 1'700'000'000 is 22:13:20 UTC on 14 November, so a conversion to a local time two hours ahead
  // would give the 15th.
  EXPECT_EQ(view.not_before, "2023-11-14");
  EXPECT_EQ(view.not_after, "2027-01-15");
  EXPECT_EQ(view.kind, "e-CPF");
  EXPECT_FALSE(view.document.has_value());
}

}  // namespace
