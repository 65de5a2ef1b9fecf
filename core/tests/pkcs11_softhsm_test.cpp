// The provider against a real SoftHSM2 token made by the fixture script.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "korvel_sign_core/pkcs11/provider.hpp"
#include "support/pkcs11_test_util.hpp"
#include "support/test_certs.hpp"
#include "support/token_fixture.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using korvel_test::TokenFixture;
using testing::CapturingSubscriber;

// The token is made once for the whole suite and reached through static pointers, so both tests
// use the same one. Each test object brings its own log subscriber, and each call of provider() a
// new provider over that token.
class SoftHsmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = new std::string();
    // The reason is passed by reference, to be read by SetUp when no fixture comes back. The raw
    // static pointer takes ownership from release(), and TearDownTestSuite deletes it.
    fixture_ = TokenFixture::make(*skip_reason_).release();
    // SoftHSM reads this variable when it is initialised, so it has to be set before any provider
    // loads the module.
    if (fixture_ != nullptr) setenv("SOFTHSM2_CONF", fixture_->softhsm2_conf().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete skip_reason_;
    fixture_ = nullptr;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so fixture() is not reached with a null
    // pointer.
    if (fixture_ == nullptr) GTEST_SKIP() << *skip_reason_;
  }

  const TokenFixture& fixture() const { return *fixture_; }
  std::shared_ptr<Pkcs11Provider> provider() const {
    return std::make_shared<Pkcs11Provider>(
        std::vector<DiscoveredModule>{{fixture().module(), "SoftHSM2", true}},
        std::vector<MissingModule>{});
  }
  // The result refers into `list`, which must outlive it. An unknown id throws, and GoogleTest
  // reports that as a failure of the test.
  const CertificateRef& find(const std::vector<CertificateRef>& list, const std::string& id) {
    for (const auto& c : list) {
      if (c.id == id) return c;
    }
    throw std::runtime_error("certificate not listed: " + id);
  }

  // Declared before `scope`, which is initialised from it; members are built in declaration order.
  std::shared_ptr<CapturingSubscriber> events = std::make_shared<CapturingSubscriber>();
  log::ScopedSubscriber scope{events};

 private:
  static inline TokenFixture* fixture_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
};

TEST_F(SoftHsmTest, ListsBothCertificatesWithTheirChainInOrder) {
  auto p = provider();
  auto listed = p->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const Bytes& intermediate = fixture().intermediate().der;
  const Bytes& root = fixture().root().der;

  // Sorted by holder name: the company before the person.
  const CertificateRef& pj = (*listed)[0];
  const CertificateRef& pf = (*listed)[1];
  EXPECT_EQ(pj.id, fixture().pj().fingerprint);
  EXPECT_EQ(pf.id, fixture().pf().fingerprint);
  EXPECT_EQ(pf.info.holder_name, "FULANO DE TAL");
  EXPECT_EQ(pf.der, fixture().pf().der);
  for (const CertificateRef* c : {&pf, &pj}) {
    // The chain leaves out the holder's own certificate and runs from its issuer up to the root.
    EXPECT_EQ(c->chain, (std::vector<Bytes>{intermediate, root}));
    EXPECT_EQ(c->token_label, fixture().token_label());
    EXPECT_EQ(c->kind, "pkcs11");
    // A fresh token: its PIN neither locked nor at its last try.
    EXPECT_FALSE(c->user_pin_locked || c->user_pin_final_try);
  }
  EXPECT_EQ(pf.key_id, fixture().pf().id);
  EXPECT_EQ(pj.key_id, fixture().pj().id);
  EXPECT_EQ(pf.label, fixture().pf().label);

  auto again = p->list_certificates();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);

  const auto entries = p->tokens();
  ASSERT_EQ(entries.size(), 1u);
  // std::get throws if the entry holds another alternative of the variant, which also fails the
  // test.
  const auto& token = std::get<TokenSummary>(entries[0]);
  EXPECT_EQ(token.label, fixture().token_label());
  // The token counts four certificates while the listing gives two: authorities appear in the
  // chains, not as entries of their own.
  EXPECT_EQ(token.certificates, 4u);
  EXPECT_TRUE(token.login_required);
  EXPECT_EQ(token.manufacturer, "SoftHSM project");
}

TEST_F(SoftHsmTest, SignaturesVerifyAndAWrongPinLeavesTheNextAttemptClean) {
  auto p = provider();
  auto listed = p->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  const Bytes data = {'d', 'o', 'c', 'u', 'm', 'e', 'n', 't', 'o'};
  const std::string pin = fixture().pin();

  for (const auto* which : {&fixture().pf(), &fixture().pj()}) {
    const CertificateRef& cert = find(*listed, which->fingerprint);
    // An empty PIN is a wrong PIN too (SoftHSM refuses a null one as a bad argument).
    for (const char* wrong_pin : {"999999", ""}) {
      // Two refused attempts come before each good one, so the signature below also shows that a
      // failed login does not spoil the next.
      auto wrong = p->sign(cert, SecretString(wrong_pin), data);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error().kind(), Error::Kind::PinIncorrect) << wrong.error();
    }

    auto signature = p->sign(cert, SecretString(pin), data);
    ASSERT_TRUE(signature) << signature.error();
    // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(korvel_test::verifies_sha256(cert.der, data, *signature)) << which->label;
    // PKCS#1 v1.5 is deterministic: the same input signs the same way again.
    auto twice = p->sign(cert, SecretString(pin), data);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *signature);
  }
  const std::string logged = events->all_text();
  EXPECT_EQ(logged.find(pin), std::string::npos);
  // Two certificates signed twice each give four messages; the four refused attempts add none.
  EXPECT_EQ(events->with_message("assinatura produzida").size(), 4u);
}

}  // namespace
}  // namespace korvel_sign_core::pkcs11
