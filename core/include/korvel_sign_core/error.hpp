#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core {

// The one error type of the core. Each kind has a stable code for machines and a Portuguese
// message (its display form) for people.
class Error {
 public:
  // The order is the kind's index; codes() follows it.
  enum class Kind : std::uint8_t {
    InvalidLaunchUrl,
    OriginNotAllowed,
    InvalidCertificate,
    ModuleNotFound,
    ModuleLoad,
    NoToken,
    CertificateNotFound,
    NoPrivateKey,
    PinIncorrect,
    PinLocked,
    TokenRemoved,
    Pkcs11,
    Server,
    AgentOutdated,
    Network,
    InvalidResponse,
    Config,
    Cancelled,
    InvalidState,
  };
  static constexpr int kKindCount = 19;

  static Error invalid_launch_url(std::string message);
  static Error origin_not_allowed(std::string message);
  static Error invalid_certificate(std::string message);
  static Error module_not_found(std::string message);
  static Error module_load(std::string module, std::string message);
  static Error no_token();
  static Error certificate_not_found(std::string message);
  static Error no_private_key();
  static Error pin_incorrect(bool final_try);
  static Error pin_locked();
  static Error token_removed();
  static Error pkcs11(std::string context, std::string message);
  static Error server(std::string reason, std::string message, std::uint16_t status);
  static Error agent_outdated(std::string current, std::string minimum);
  static Error network(std::string message);
  static Error invalid_response(std::string message);
  static Error config(std::string message);
  static Error cancelled();
  static Error invalid_state(std::string message);

  // The conversions of the outside components' failures. Each is defined beside its transport
  // (the HTTP client in service/http.cpp, the PKCS#11 calls in pkcs11/call.cpp), so that only
  // that file knows the component's codes.
  // A failure of the HTTP client, given as the libcurl result code of the transfer.
  static Error from_curl(int curl_code);
  // The response body could not be decoded; `cause` is the decoder's description, if any.
  static Error from_body_decode(std::optional<std::string> cause);
  // A PKCS#11 function returned `rv`; `function` is its Cryptoki name without "C_".
  static Error from_ck_rv(unsigned long rv, std::string_view function);
  // Any other failure of the PKCS#11 client (a missing function, a bad text from the token, ...).
  static Error from_pkcs11_failure(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The stable code of the error's kind ("invalid_launch_url" ... "invalid_state").
  std::string_view code() const noexcept { return code(kind_); }
  static std::string_view code(Kind kind) noexcept;
  // The display form: the Portuguese message.
  std::string message() const;

  // Payload. Each accessor is meaningful for the kinds named beside it.
  // The single text of the kinds that carry one message, and the message of ModuleLoad, Pkcs11
  // and Server.
  const std::string& detail() const noexcept { return detail_; }
  const std::string& module() const noexcept { return first_; }    // ModuleLoad
  const std::string& context() const noexcept { return first_; }   // Pkcs11
  const std::string& reason() const noexcept { return first_; }    // Server
  const std::string& current() const noexcept { return first_; }   // AgentOutdated
  const std::string& minimum() const noexcept { return detail_; }  // AgentOutdated
  std::uint16_t status() const noexcept { return status_; }        // Server
  bool final_try() const noexcept { return final_try_; }           // PinIncorrect

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

 private:
  Error(Kind kind, std::string first, std::string detail) noexcept
      : kind_(kind), first_(std::move(first)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string first_;
  std::string detail_;
  std::uint16_t status_ = 0;
  bool final_try_ = false;
};

}  // namespace korvel_sign_core
