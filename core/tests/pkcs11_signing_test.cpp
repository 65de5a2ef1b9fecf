// Token signing against the fake module: the mechanism fallback, PIN outcomes, key selection,
// tokens pulled at the wrong moment, and what is (never) logged.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "korvel_sign_core/pkcs11/provider.hpp"
#include "support/pkcs11_fake.hpp"
#include "support/pkcs11_test_util.hpp"
#include "support/test_certs.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using testing::CapturingSubscriber;
using testing::fake_pki;
using testing::FakeModule;

// Serves as the token's PIN, as the default for sign() and as the text searched for in the log. It
// must not be a number that could turn up in a message for another reason.
constexpr const char* kPin = "739150";
// Has to follow the provider's wording. If it drifted, the check that the direct path gives no
// warning would pass without testing anything, and only the count of two would notice.
constexpr const char* kFallbackWarning =
    "token sem CKM_SHA256_RSA_PKCS; usando SHA-256 local + CKM_RSA_PKCS";

// Tests work in two steps: setup() configures a token and lists its certificate, then sign() uses
// that reference with a new provider. The reference is thus all that signing learns from the
// listing, and a test can change the token or the reference between the steps.
class FakeSigningTest : public ::testing::Test {
 protected:
  FakeModule fake{KORVEL_FAKE_PKCS11};
  std::shared_ptr<CapturingSubscriber> events = std::make_shared<CapturingSubscriber>();
  log::ScopedSubscriber scope{events};
  const Bytes data = {'c', 'o', 'n', 't', 'r', 'a', 't', 'o'};

  std::shared_ptr<Pkcs11Provider> provider() {
    return std::make_shared<Pkcs11Provider>(
        std::vector<DiscoveredModule>{{fake.path(), "fake", false}}, std::vector<MissingModule>{});
  }

  static constexpr const char* kAliceKey = "key slot=1 pem={alice_key} id=01";

  // Configures one token (slot 1, PIN kPin) with `slot_options`, Alice's certificate with CKA_ID
  // 01 and the given key lines.
  void configure_token(const std::string& slot_options, const std::string& keys = kAliceKey) {
    const auto& pki = fake_pki();
    // The key lines are a template known only at run time, hence fmt::runtime. All the key paths
    // are passed by name, and the template may use some of them or none, as fmt ignores unused
    // arguments.
    const std::string config =
        fmt::format("slot id=1 pin={} {}\ncert slot=1 der={} id=01 label=Alice\n", kPin,
                    slot_options, pki.alice.string()) +
        fmt::format(fmt::runtime(keys), fmt::arg("alice_key", pki.alice_key.string()),
                    fmt::arg("bob_key", pki.bob_key.string()),
                    fmt::arg("stray", pki.stray_key.string()));
    fake.configure(config);
  }

  // As configure_token, and returns Alice's certificate as listing finds it.
  CertificateRef setup(const std::string& slot_options, const std::string& keys = kAliceKey) {
    configure_token(slot_options, keys);
    // Listing does not log in, so the private keys stay hidden and cannot rule the certificate
    // out. It is listed even when the token has no key at all.
    auto listed = provider()->list_certificates();
    // Throws because ASSERT macros cannot be used in a function that returns a value. Going on
    // with a bad fixture would show up later as a misleading signing failure.
    if (!listed || listed->size() != 1) throw std::runtime_error("fixture token does not list");
    return listed->front();
  }

  Result<Bytes> sign(const CertificateRef& cert, const char* pin = kPin) {
    return provider()->sign(cert, SecretString(pin), data);
  }

  // Asks the module itself and not the provider. In PKCS#11 a login holds for all of an
  // application's sessions with the token, so one left behind would let later work use the key
  // without a PIN.
  void expect_clean_token() {
    EXPECT_EQ(fake.counter("open_sessions"), 0u);
    EXPECT_EQ(fake.counter("logged_in"), 0u);
  }
};

TEST_F(FakeSigningTest, FallbackGivesTheSameSignatureAsTheCombinedMechanism) {
  const CertificateRef alice = setup("sha256=1");
  auto direct = sign(alice);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_TRUE(events->with_message(kFallbackWarning).empty());

  // Only the reconfiguration matters here. The reference from the first setup is still good, since
  // module, slot and certificate are the same.
  setup("sha256=0");
  auto fallback = sign(alice);
  ASSERT_TRUE(fallback) << fallback.error();
  auto fallback_again = sign(alice);
  ASSERT_TRUE(fallback_again);

  // RSA PKCS#1 v1.5 signatures are deterministic, so both routes must give identical bytes. A
  // fallback that wrapped the digest wrongly would differ here.
  EXPECT_EQ(*fallback, *direct);
  EXPECT_EQ(direct->size(), 128u);  // the modulus length of the 1024-bit test key
  EXPECT_TRUE(korvel_test::verifies_sha256(alice.der, data, *direct));
  const auto warnings = events->with_message(kFallbackWarning);
  ASSERT_EQ(warnings.size(), 2u);  // once per signature
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  expect_clean_token();

  const auto done = events->with_message("assinatura produzida");
  // One direct signature and two by the fallback; captured events survive the second setup.
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].level, log::Level::Info);
  EXPECT_EQ(done[0].field("cert"), "ALICE ALVES");
  // This field is the length of the signed data, 8 for "contrato", and not the 128 bytes of the
  // signature.
  EXPECT_EQ(done[0].field("bytes"), std::to_string(data.size()));
}

TEST_F(FakeSigningTest, EmptyDataIsSignedLikeAnyOther) {
  // Modules refuse a null data pointer, whatever the length.
  const CertificateRef alice = setup("sha256=1");
  // data() of an empty vector may be null, so this input leads to that case.
  const Bytes empty;
  auto signature = provider()->sign(alice, SecretString(kPin), empty);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_TRUE(korvel_test::verifies_sha256(alice.der, empty, *signature));
  expect_clean_token();
}

TEST_F(FakeSigningTest, WrongPinLeavesTheNextAttemptClean) {
  // An empty PIN is a wrong PIN like any other: it reaches the module as a valid pointer (a null
  // one is refused as a bad argument, or taken as "use the PIN pad").
  for (const auto& [final_try, wrong_pin] :
       {std::pair{false, "000000"}, std::pair{true, "000000"}, std::pair{false, ""}}) {
    // Each round starts from a newly configured token, so wrong attempts do not add up. With
    // final_try=1 the token reports its last try only after a wrong PIN, which is why the error
    // and the next listing carry the flag.
    const CertificateRef alice = setup(fmt::format("final_try={}", final_try ? 1 : 0));
    auto wrong = sign(alice, wrong_pin);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::pin_incorrect(final_try)) << wrong.error();
    EXPECT_EQ(wrong.error().message(),
              final_try ? "PIN incorreto — atenção: última tentativa antes do bloqueio"
                        : "PIN incorreto");
    expect_clean_token();
    EXPECT_EQ(fake.counter("calls:Logout"), 1u);  // also after the failed login
    // The next listing sees the token's new state.
    auto relisted = provider()->list_certificates();
    ASSERT_TRUE(relisted && relisted->size() == 1);
    EXPECT_EQ(relisted->front().user_pin_final_try, final_try);

    // The right PIN must work straight after a wrong one, also when a single try is left.
    auto right = sign(alice);
    ASSERT_TRUE(right) << right.error();
    EXPECT_TRUE(korvel_test::verifies_sha256(alice.der, data, *right));
    expect_clean_token();
  }
}

TEST_F(FakeSigningTest, LoginOutcomes) {
  // A login answered with "already logged in" counts as success, and the signature goes ahead.
  auto already = setup("already=1");
  auto signed_anyway = sign(already);
  ASSERT_TRUE(signed_anyway) << signed_anyway.error();

  // A certificate listed with its token's PIN locked is still tried: the token answers.
  const CertificateRef on_locked = setup("locked=1");
  EXPECT_TRUE(on_locked.user_pin_locked);
  auto locked = sign(on_locked);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), Error::Kind::PinLocked);
  // Exactly one call shows that the listed flag did not stop the attempt and that a refused login
  // is not repeated.
  EXPECT_EQ(fake.counter("calls:Login"), 1u);
  expect_clean_token();
  // At its final try, the right PIN signs.
  const CertificateRef at_final_try = setup("final_try=now");
  EXPECT_TRUE(at_final_try.user_pin_final_try);
  auto last_chance = sign(at_final_try);
  ASSERT_TRUE(last_chance) << last_chance.error();

  const CertificateRef alice = setup("");
  // C_Login disappears after the listing, so the reference is sound and the failure arises in
  // signing.
  fake.configure(fmt::format("module null=Login\nslot id=1 pin={}\ncert slot=1 der={} id=01\n",
                             kPin, fake_pki().alice.string()));
  auto no_login = sign(alice);
  ASSERT_FALSE(no_login);
  EXPECT_EQ(no_login.error().kind(), Error::Kind::Pkcs11);
  EXPECT_EQ(no_login.error().context(), "-");
  EXPECT_EQ(fake.counter("open_sessions"), 0u);
}

TEST_F(FakeSigningTest, TokenGoneBeforeOrDuringTheSignature) {
  const CertificateRef alice = setup("");
  fake.set_present(1, false);
  // Listing has already opened sessions, so the check compares with this starting value and not
  // with zero.
  const auto opened = fake.counter("calls:OpenSession");
  auto pulled = sign(alice);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind(), Error::Kind::TokenRemoved);
  EXPECT_EQ(fake.counter("calls:OpenSession"), opened);  // nothing was opened

  // The token is pulled one step later each time: at login, at the key search, when signing starts
  // and in the signature itself. The caller must see TokenRemoved at each point.
  for (const char* where : {"Login", "FindObjectsInit", "SignInit", "Sign"}) {
    // Uses configure_token and keeps the earlier reference, because the listing in setup()
    // searches for objects too and could set off the removal itself.
    configure_token(fmt::format("remove_at={}", where));
    auto removed = sign(alice);
    ASSERT_FALSE(removed) << where;
    EXPECT_EQ(removed.error().kind(), Error::Kind::TokenRemoved) << where;
    EXPECT_EQ(fake.counter("open_sessions"), 0u) << where;
  }

  const CertificateRef closed = setup("");
  // The token is still present here, so a refused session must stay a Pkcs11 error and not be
  // taken for a removal.
  fake.configure(
      fmt::format("slot id=1 open=fail\ncert slot=1 der={} id=01\n", fake_pki().alice.string()));
  auto no_session = sign(closed);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().kind(), Error::Kind::Pkcs11);
  EXPECT_EQ(no_session.error().context(), "OpenSession");
}

TEST_F(FakeSigningTest, PrivateKeySelection) {
  struct Case {
    const char* name;
    bool empty_key_id;
    const char* keys;
    bool signs;
  };
  // The key is looked for by id, then by modulus, and a lone key is accepted when its modulus
  // cannot be read. In the second case id 01 matches neither 09 nor 07, so the modulus decides.
  // With two keys and no match, the answer is an error and not a guess.
  const Case cases[] = {
      {"by CKA_ID", false, "key slot=1 pem={stray} id=09\nkey slot=1 pem={alice_key} id=01", true},
      {"by modulus when the id finds nothing", false,
       "key slot=1 pem={stray} id=09\nkey slot=1 pem={alice_key} id=07", true},
      {"modulus with a leading zero", true,
       "key slot=1 pem={stray}\nkey slot=1 pem={alice_key} modulus=padded", true},
      {"the only key, whose modulus is unreadable", true, "key slot=1 pem={alice_key} modulus=0",
       true},
      {"two keys, neither matching", true, "key slot=1 pem={stray}\nkey slot=1 pem={bob_key}",
       false},
      {"no key at all", false, "", false},
  };
  for (const Case& c : cases) {
    CertificateRef alice = setup("", c.keys);
    // The certificate on the token has id 01 in every case, so the id is cleared in the reference
    // to force the search by modulus.
    if (c.empty_key_id) alice.key_id.clear();
    auto signature = sign(alice);
    if (c.signs) {
      ASSERT_TRUE(signature) << c.name << ": " << signature.error();
      // Checking against Alice's certificate proves that the right key was chosen, as the stray
      // key could produce a signature too.
      EXPECT_TRUE(korvel_test::verifies_sha256(alice.der, data, *signature)) << c.name;
    } else {
      ASSERT_FALSE(signature) << c.name;
      EXPECT_EQ(signature.error().kind(), Error::Kind::NoPrivateKey) << c.name;
    }
    expect_clean_token();
  }
}

TEST_F(FakeSigningTest, SignaturesRunOneAtATime) {
  // The 150 ms delay makes signatures overlap visibly if nothing holds them apart.
  const CertificateRef alice = setup("sign_delay_ms=150");
  // The threads share one provider; the sign() helper would give each its own.
  auto p = provider();
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later, so each thread can write its own element
  // without a lock.
  std::vector<Result<Bytes>> results(3, Error::no_token());
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = p->sign(alice, SecretString(kPin), data); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r);
  // Listing-free: the only sessions are the signatures', and they never overlapped.
  EXPECT_EQ(fake.counter("max_open_sessions"), 1u);
}

TEST_F(FakeSigningTest, ThePinNeverReachesTheLog) {
  // Covers a signature with the fallback warning, a wrong PIN and a locked token, so both normal
  // and error messages are searched.
  const CertificateRef alice = setup("sha256=0");
  ASSERT_TRUE(sign(alice));
  ASSERT_FALSE(sign(alice, "271828"));
  setup("locked=1");
  ASSERT_FALSE(sign(alice));
  const std::string logged = events->all_text();
  // An empty log would let the two searches below pass without proving anything.
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(kPin), std::string::npos) << logged;
  EXPECT_EQ(logged.find("271828"), std::string::npos) << logged;
}

TEST_F(FakeSigningTest, ModuleThatCannotLoadGivesModuleLoad) {
  CertificateRef alice = setup("");
  // Signing loads the module named in the reference, even though the provider's own list holds
  // just the fake.
  alice.module = "/nonexistent/module.so";
  auto signature = sign(alice);
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().kind(), Error::Kind::ModuleLoad);
  EXPECT_EQ(signature.error().module(), "/nonexistent/module.so");
}

}  // namespace
}  // namespace korvel_sign_core::pkcs11
