/*
 * Builds the errors that the core's functions return and turns them into short text codes or
 * Portuguese sentences for people. Each named constructor fixes the kind and puts its arguments
 * into two text slots, first_ and detail_, whose meaning depends on that kind. message() reads the
 * same slots back, so a constructor and its case there must agree on which slot holds what. A new
 * kind needs a code, a constructor and a message case.
 */
#include "korvel_sign_core/error.hpp"

#include <fmt/format.h>

#include <array>

namespace korvel_sign_core {
namespace {

// code() indexes this table with the numeric value of the kind, so the order here must be that of
// Error::Kind; "pin_incorrect", for example, stands at index 8. An extra entry fails to compile,
// but a missing one compiles and leaves an empty view at the end.
constexpr std::array<std::string_view, Error::kKindCount> kCodes = {
    "invalid_launch_url",
    "origin_not_allowed",
    "invalid_certificate",
    "module_not_found",
    "module_load",
    "no_token",
    "certificate_not_found",
    "no_private_key",
    "pin_incorrect",
    "pin_locked",
    "token_removed",
    "pkcs11",
    "server",
    "agent_outdated",
    "network",
    "invalid_response",
    "config",
    "cancelled",
    "invalid_state",
};

}  // namespace

Error Error::invalid_launch_url(std::string m) {
  return {Kind::InvalidLaunchUrl, {}, std::move(m)};
}
Error Error::origin_not_allowed(std::string m) {
  return {Kind::OriginNotAllowed, {}, std::move(m)};
}
Error Error::invalid_certificate(std::string m) {
  return {Kind::InvalidCertificate, {}, std::move(m)};
}
Error Error::module_not_found(std::string m) {
  return {Kind::ModuleNotFound, {}, std::move(m)};
}
Error Error::module_load(std::string module, std::string m) {
  // The module goes into first_ and the reason into detail_; swapped, message() would name the
  // reason as the module.
  return {Kind::ModuleLoad, std::move(module), std::move(m)};
}
Error Error::no_token() {
  return {Kind::NoToken, {}, {}};
}
Error Error::certificate_not_found(std::string m) {
  return {Kind::CertificateNotFound, {}, std::move(m)};
}
Error Error::no_private_key() {
  return {Kind::NoPrivateKey, {}, {}};
}
Error Error::pin_incorrect(bool final_try) {
  Error e{Kind::PinIncorrect, {}, {}};
  // The braces carry only the kind and the two texts, so the flag is set afterwards; message()
  // adds the last-attempt warning when it is true.
  e.final_try_ = final_try;
  return e;
}
Error Error::pin_locked() {
  return {Kind::PinLocked, {}, {}};
}
Error Error::token_removed() {
  return {Kind::TokenRemoved, {}, {}};
}
Error Error::pkcs11(std::string context, std::string m) {
  return {Kind::Pkcs11, std::move(context), std::move(m)};
}
// message() returns m word for word for this kind, without a prefix, so m must read as a full
// sentence; reason and status stay out of that text.
Error Error::server(std::string reason, std::string m, std::uint16_t status) {
  Error e{Kind::Server, std::move(reason), std::move(m)};
  e.status_ = status;
  return e;
}
Error Error::agent_outdated(std::string current, std::string minimum) {
  // Here detail_ carries the minimum version rather than a description, and message() relies on
  // the current one being in first_.
  return {Kind::AgentOutdated, std::move(current), std::move(minimum)};
}
Error Error::network(std::string m) {
  return {Kind::Network, {}, std::move(m)};
}
Error Error::invalid_response(std::string m) {
  return {Kind::InvalidResponse, {}, std::move(m)};
}
Error Error::config(std::string m) {
  return {Kind::Config, {}, std::move(m)};
}
Error Error::cancelled() {
  return {Kind::Cancelled, {}, {}};
}
Error Error::invalid_state(std::string m) {
  return {Kind::InvalidState, {}, std::move(m)};
}

std::string_view Error::code(Kind kind) noexcept {
  // There is no bounds check, so the kind must be one of the declared values, below kKindCount.
  return kCodes[static_cast<std::size_t>(kind)];
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::InvalidLaunchUrl:
      return fmt::format("URL de lançamento inválido: {}", detail_);
    case Kind::OriginNotAllowed:
      return fmt::format("origem não reconhecida: {}", detail_);
    case Kind::InvalidCertificate:
      return fmt::format("certificado inválido: {}", detail_);
    case Kind::ModuleNotFound:
      return fmt::format("módulo PKCS#11 não encontrado: {}", detail_);
    case Kind::ModuleLoad:
      return fmt::format("falha ao carregar o módulo PKCS#11 {}: {}", first_, detail_);
    case Kind::NoToken:
      return "nenhum token ou cartão conectado";
    case Kind::CertificateNotFound:
      return fmt::format("certificado não encontrado no token: {}", detail_);
    case Kind::NoPrivateKey:
      return "o certificado escolhido não tem chave privada neste token";
    case Kind::PinIncorrect:
      return final_try_ ? "PIN incorreto — atenção: última tentativa antes do bloqueio"
                        : "PIN incorreto";
    case Kind::PinLocked:
      return "PIN bloqueado; desbloqueie o token com o software do fabricante";
    case Kind::TokenRemoved:
      return "o token foi removido durante a operação";
    case Kind::Pkcs11:
      return fmt::format("erro PKCS#11 em {}: {}", first_, detail_);
    case Kind::Server:
      return detail_;
    case Kind::AgentOutdated:
      return fmt::format(
          "esta versão do Agent ({}) é anterior à mínima exigida pelo servidor ({}); atualize o "
          "Agent",
          first_, detail_);
    case Kind::Network:
      return fmt::format("falha de rede: {}", detail_);
    case Kind::InvalidResponse:
      return fmt::format("o servidor respondeu em formato inesperado: {}", detail_);
    case Kind::Config:
      return fmt::format("configuração: {}", detail_);
    case Kind::Cancelled:
      return "operação cancelada";
    case Kind::InvalidState:
      return fmt::format("estado inválido da operação: {}", detail_);
  }
  // Reached only if kind_ holds a value outside the cases above; as the switch has no default, a
  // compiler can warn when a new kind lacks a case.
  return {};
}

}  // namespace korvel_sign_core
