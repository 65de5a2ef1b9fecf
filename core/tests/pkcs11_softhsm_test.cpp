// The provider against a real SoftHSM2 token made by the fixture script.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>

#include "korvel_sign_core/pkcs11/provider.hpp"
#include "support/pkcs11_fake.hpp"
#include "support/pkcs11_test_util.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;
using testing::CapturingSubscriber;
using testing::TempDir;
using testing::TokenFixture;

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool verifies(const Bytes& der, const Bytes& data, const Bytes& signature) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

class SoftHsmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string why_not;
    auto made = testing::make_token(KORVEL_TOKEN_FIXTURE, dir_->path(), why_not);
    if (!made) {
      skip_reason_ = new std::string(why_not);
      return;
    }
    fixture_ = new TokenFixture(std::move(*made));
    setenv("SOFTHSM2_CONF", (*fixture_)["SOFTHSM2_CONF"].c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete skip_reason_;
    delete dir_;
    fixture_ = nullptr;
    skip_reason_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (fixture_ == nullptr) GTEST_SKIP() << (skip_reason_ ? *skip_reason_ : "no token");
  }

  const TokenFixture& fixture() const { return *fixture_; }
  std::shared_ptr<Pkcs11Provider> provider() const {
    return std::make_shared<Pkcs11Provider>(
        std::vector<DiscoveredModule>{{fixture()["KORVEL_FIXTURE_MODULE"], "SoftHSM2", true}},
        std::vector<MissingModule>{});
  }
  const CertificateRef& find(const std::vector<CertificateRef>& list, const std::string& id) {
    for (const auto& c : list) {
      if (c.id == id) return c;
    }
    throw std::runtime_error("certificate not listed: " + id);
  }

  std::shared_ptr<CapturingSubscriber> events = std::make_shared<CapturingSubscriber>();
  log::ScopedSubscriber scope{events};

 private:
  static inline TempDir* dir_ = nullptr;
  static inline TokenFixture* fixture_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
};

TEST_F(SoftHsmTest, ListsBothCertificatesWithTheirChainInOrder) {
  auto p = provider();
  auto listed = p->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const Bytes intermediate = read_bytes(fixture()["KORVEL_FIXTURE_INTERMEDIATE_CERT"]);
  const Bytes root = read_bytes(fixture()["KORVEL_FIXTURE_ROOT_CERT"]);

  // Sorted by holder name: the company before the person.
  const CertificateRef& pj = (*listed)[0];
  const CertificateRef& pf = (*listed)[1];
  EXPECT_EQ(pj.id, fixture()["KORVEL_FIXTURE_PJ_FINGERPRINT"]);
  EXPECT_EQ(pf.id, fixture()["KORVEL_FIXTURE_PF_FINGERPRINT"]);
  EXPECT_EQ(pf.info.holder_name, "FULANO DE TAL");
  EXPECT_EQ(pf.der, read_bytes(fixture()["KORVEL_FIXTURE_PF_CERT"]));
  for (const CertificateRef* c : {&pf, &pj}) {
    EXPECT_EQ(c->chain, (std::vector<Bytes>{intermediate, root}));
    EXPECT_EQ(c->token_label, fixture()["KORVEL_FIXTURE_TOKEN_LABEL"]);
    EXPECT_EQ(c->kind, "pkcs11");
  }
  EXPECT_EQ(pf.key_id, (Bytes{0x01}));
  EXPECT_EQ(pj.key_id, (Bytes{0x02}));
  EXPECT_EQ(pf.label, fixture()["KORVEL_FIXTURE_PF_LABEL"]);

  auto again = p->list_certificates();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *listed);

  const auto entries = p->tokens();
  ASSERT_EQ(entries.size(), 1u);
  const auto& token = std::get<TokenSummary>(entries[0]);
  EXPECT_EQ(token.label, fixture()["KORVEL_FIXTURE_TOKEN_LABEL"]);
  EXPECT_EQ(token.certificates, 4u);
  EXPECT_TRUE(token.login_required);
  EXPECT_EQ(token.manufacturer, "SoftHSM project");
}

TEST_F(SoftHsmTest, SignaturesVerifyAndAWrongPinLeavesTheNextAttemptClean) {
  auto p = provider();
  auto listed = p->list_certificates();
  ASSERT_TRUE(listed) << listed.error();
  const Bytes data = {'d', 'o', 'c', 'u', 'm', 'e', 'n', 't', 'o'};
  const std::string pin = fixture()["KORVEL_FIXTURE_PIN"];

  for (const char* which : {"KORVEL_FIXTURE_PF_FINGERPRINT", "KORVEL_FIXTURE_PJ_FINGERPRINT"}) {
    const CertificateRef& cert = find(*listed, fixture()[which]);
    auto wrong = p->sign(cert, SecretString("999999"), data);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), Error::Kind::PinIncorrect);

    auto signature = p->sign(cert, SecretString(pin), data);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifies(cert.der, data, *signature)) << which;
    // PKCS#1 v1.5 is deterministic: the same input signs the same way again.
    auto twice = p->sign(cert, SecretString(pin), data);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, *signature);
  }
  const std::string logged = events->all_text();
  EXPECT_EQ(logged.find(pin), std::string::npos);
  EXPECT_EQ(events->with_message("assinatura produzida").size(), 4u);
}

}  // namespace
}  // namespace korvel_sign_core::pkcs11
