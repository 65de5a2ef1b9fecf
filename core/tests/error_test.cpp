/*
 * Pins down the agent's error values: kind, stable code, Portuguese text and the extra data some
 * kinds carry. Two tables go through the factories, one for codes and one for messages. The
 * remaining tests feed in libcurl results, PKCS#11 return values and a body-decoding failure and
 * check which kind and text come out. The message texts are compared in full, so rewording one
 * means changing its row here too.
 */
#include "korvel_sign_core/error.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <set>

namespace korvel_sign_core {
namespace {

using Kind = Error::Kind;

// Fixes the numeric order of the kinds as well as the codes, because a row's index is compared
// with its kind's enum value.
TEST(ErrorTest, CodesAreTheTableAndUnique) {
  // Rows must stand in enum order: no_token() is at index 5, so its kind must have the value 5.
  // Inserting a kind in the middle means inserting its row at the same place.
  const std::vector<std::pair<Error, std::string_view>> cases = {
      {Error::invalid_launch_url("x"), "invalid_launch_url"},
      {Error::origin_not_allowed("x"), "origin_not_allowed"},
      {Error::invalid_certificate("x"), "invalid_certificate"},
      {Error::module_not_found("x"), "module_not_found"},
      {Error::module_load("m", "x"), "module_load"},
      {Error::no_token(), "no_token"},
      {Error::certificate_not_found("x"), "certificate_not_found"},
      {Error::no_private_key(), "no_private_key"},
      {Error::pin_incorrect(false), "pin_incorrect"},
      {Error::pin_locked(), "pin_locked"},
      {Error::token_removed(), "token_removed"},
      {Error::pkcs11("Sign", "x"), "pkcs11"},
      {Error::server("request_expired", "x", 410), "server"},
      {Error::agent_outdated("0.1.3", "0.2.0"), "agent_outdated"},
      {Error::network("x"), "network"},
      {Error::invalid_response("x"), "invalid_response"},
      {Error::config("x"), "config"},
      {Error::cancelled(), "cancelled"},
      {Error::invalid_state("x"), "invalid_state"},
  };
  // Stops here when a kind has been added without a row, since the loop below could not notice the
  // gap.
  ASSERT_EQ(cases.size(), static_cast<size_t>(Error::kKindCount));
  std::set<std::string_view> seen;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.code(), cases[i].second);
    seen.insert(cases[i].first.code());
  }
  // Two rows expecting the same code would both pass the comparison in the loop; the set would
  // then hold fewer entries than the table and expose the duplicate.
  EXPECT_EQ(seen.size(), cases.size());
}

TEST(ErrorTest, Messages) {
  // pin_incorrect has two rows because its flag changes the text but not the kind: true appends
  // the last-try warning.
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::invalid_launch_url("falta o parâmetro origin"),
       "URL de lançamento inválido: falta o parâmetro origin"},
      {Error::origin_not_allowed("x"), "origem não reconhecida: x"},
      {Error::invalid_certificate("x"), "certificado inválido: x"},
      {Error::module_not_found("x"), "módulo PKCS#11 não encontrado: x"},
      {Error::module_load("/usr/lib/x.so", "not found"),
       "falha ao carregar o módulo PKCS#11 /usr/lib/x.so: not found"},
      {Error::no_token(), "nenhum token ou cartão conectado"},
      {Error::certificate_not_found("abc"), "certificado não encontrado no token: abc"},
      {Error::no_private_key(), "o certificado escolhido não tem chave privada neste token"},
      {Error::pin_incorrect(false), "PIN incorreto"},
      {Error::pin_incorrect(true),
       "PIN incorreto \u2014 atenção: última tentativa antes do bloqueio"},
      {Error::pin_locked(), "PIN bloqueado; desbloqueie o token com o software do fabricante"},
      {Error::token_removed(), "o token foi removido durante a operação"},
      {Error::pkcs11("Sign", "boom"), "erro PKCS#11 em Sign: boom"},
      {Error::server("request_expired", "Pedido expirado", 410), "Pedido expirado"},
      {Error::agent_outdated("0.1.3", "0.2.0"),
       "esta versão do Agent (0.1.3) é anterior à mínima exigida pelo servidor (0.2.0); atualize "
       "o Agent"},
      {Error::network("tempo esgotado"), "falha de rede: tempo esgotado"},
      {Error::invalid_response("x"), "o servidor respondeu em formato inesperado: x"},
      {Error::config("x"), "configuração: x"},
      {Error::cancelled(), "operação cancelada"},
      {Error::invalid_state("sign_and_complete em created"),
       "estado inválido da operação: sign_and_complete em created"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.message(), message) << error.code();
}

// The server's own text becomes the whole message, without a prefix. The code stays "server"
// whatever the reason, so telling one refusal from another takes reason() and status().
TEST(ErrorTest, ServerKeepsReasonAndStatusApart) {
  auto e = Error::server("request_expired", "Pedido expirado", 410);
  EXPECT_EQ(e.reason(), "request_expired");
  EXPECT_EQ(e.status(), 410);
  EXPECT_EQ(e.code(), "server");
}

TEST(ErrorTest, FromCurl) {
  // An unreadable content encoding means an answer did arrive, so it maps to invalid_response; the
  // other rows are network errors. Refused connections, failed name lookups and failed certificate
  // checks share one text.
  const std::vector<std::pair<CURLcode, std::string>> cases = {
      {CURLE_BAD_CONTENT_ENCODING, "o servidor respondeu em formato inesperado: corpo ilegível"},
      {CURLE_OPERATION_TIMEDOUT, "falha de rede: tempo esgotado"},
      {CURLE_COULDNT_CONNECT, "falha de rede: não foi possível conectar ao servidor"},
      {CURLE_COULDNT_RESOLVE_HOST, "falha de rede: não foi possível conectar ao servidor"},
      {CURLE_PEER_FAILED_VERIFICATION, "falha de rede: não foi possível conectar ao servidor"},
      {CURLE_SEND_ERROR, "falha de rede: requisição inválida"},
      {CURLE_RECV_ERROR, "falha de rede: erro de comunicação"},
      // What libcurl reports for an answer that is not HTTP, and for no answer at all.
      {CURLE_UNSUPPORTED_PROTOCOL, "falha de rede: erro de comunicação"},
      {CURLE_WEIRD_SERVER_REPLY, "falha de rede: erro de comunicação"},
      {CURLE_GOT_NOTHING, "falha de rede: erro de comunicação"},
      {CURLE_TOO_MANY_REDIRECTS, "falha de rede: erro de comunicação"},
  };
  for (const auto& [code, message] : cases) {
    EXPECT_EQ(Error::from_curl(code).message(), message) << code;
  }
  EXPECT_EQ(Error::from_body_decode("expected value at line 1 column 1").message(),
            "o servidor respondeu em formato inesperado: expected value at line 1 column 1");
}

TEST(ErrorTest, FromCkRv) {
  EXPECT_EQ(Error::from_ck_rv(CKR_TOKEN_NOT_PRESENT, "GetTokenInfo").kind(), Kind::TokenRemoved);
  EXPECT_EQ(Error::from_ck_rv(CKR_DEVICE_REMOVED, "Sign").kind(), Kind::TokenRemoved);
  // The return value alone does not say how many tries remain, so the mapping leaves final_try()
  // false.
  auto pin = Error::from_ck_rv(CKR_PIN_INCORRECT, "Login");
  EXPECT_EQ(pin.kind(), Kind::PinIncorrect);
  EXPECT_FALSE(pin.final_try());
  EXPECT_EQ(Error::from_ck_rv(CKR_PIN_LOCKED, "Login").kind(), Kind::PinLocked);
  auto general = Error::from_ck_rv(CKR_GENERAL_ERROR, "Sign");
  EXPECT_EQ(general.kind(), Kind::Pkcs11);
  EXPECT_EQ(general.context(), "Sign");
  // The detail's wording is left open; it just has to say something.
  EXPECT_FALSE(general.detail().empty());
  // A failure given as plain text has no function name to go with it, so "-" fills the context and
  // the message keeps its usual shape.
  auto other = Error::from_pkcs11_failure("function C_GetInterface missing");
  EXPECT_EQ(other.context(), "-");
  EXPECT_EQ(other.message(), "erro PKCS#11 em -: function C_GetInterface missing");
}

}  // namespace
}  // namespace korvel_sign_core
