// The token fixture script makes what the token tests rely on: the two leaf certificates on the
// token with the ids of their keys, readable without a login, and their CA chain.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "korvel_sign_core/x509.hpp"
#include "support/token_fixture.hpp"

namespace korvel_sign_core {
namespace {

using korvel_test::TokenFixture;

std::string hex(const Bytes& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The certificate object with that CKA_ID as the token holds it (no login).
Bytes read_certificate(const TokenFixture& token, const Bytes& id) {
  const auto out = token.dir() / ("read-" + hex(id) + ".der");
  const auto log = token.dir() / "read.log";
  const int status = token.run(
      {"pkcs11-tool", "--module", token.module().string(), "--token-label", token.token_label(),
       "--read-object", "--type", "cert", "--id", hex(id), "--output-file", out.string()},
      log);
  EXPECT_EQ(status, 0) << "pkcs11-tool failed";
  return status == 0 ? korvel_test::read_file(out) : Bytes{};
}

TEST(TokenFixture, HoldsTheECpfAndECnpjCertificatesWithTheirChain) {
  std::string why;
  const auto token = TokenFixture::make(why);
  if (!token) GTEST_SKIP() << why;
  EXPECT_EQ(token->pin(), "123456");
  EXPECT_EQ(token->token_label(), "Korvel Teste");

  const Bytes pf_der = read_certificate(*token, token->pf().id);
  EXPECT_EQ(pf_der, token->pf().der);
  const auto pf = x509::parse(pf_der);
  ASSERT_TRUE(pf.has_value()) << pf.error();
  EXPECT_EQ(pf->fingerprint, token->pf().fingerprint);
  EXPECT_EQ(pf->holder_name, "FULANO DE TAL");
  EXPECT_EQ(pf->cpf, "12345678909");
  EXPECT_TRUE(pf->can_sign);
  EXPECT_FALSE(pf->is_ca);

  const Bytes pj_der = read_certificate(*token, token->pj().id);
  const auto pj = x509::parse(pj_der);
  ASSERT_TRUE(pj.has_value()) << pj.error();
  EXPECT_EQ(pj->fingerprint, token->pj().fingerprint);
  EXPECT_EQ(pj->holder_name, "EMPRESA EXEMPLO LTDA");
  EXPECT_EQ(pj->cnpj, "12345678000195");
  EXPECT_EQ(pj->cpf_responsavel, "98765432100");
  EXPECT_EQ(pj->nome_responsavel, "CICLANO DA SILVA");
  EXPECT_EQ(pj->cpf, std::nullopt);

  const Bytes intermediate = read_certificate(*token, token->intermediate().id);
  const Bytes root = read_certificate(*token, token->root().id);
  EXPECT_TRUE(x509::parse(intermediate)->is_ca);
  EXPECT_TRUE(x509::parse(root)->self_issued);
  EXPECT_EQ(x509::order_chain(pf_der, {root, pj_der, intermediate}),
            (std::vector<Bytes>{intermediate, root}));
}

}  // namespace
}  // namespace korvel_sign_core
