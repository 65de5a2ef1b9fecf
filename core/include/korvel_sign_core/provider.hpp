#pragma once

// The interface of a signing back end and the record of one signing certificate it found.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/secret.hpp"
#include "korvel_sign_core/x509.hpp"

namespace korvel_sign_core {

// One signing certificate found on a token. Owns all its data; copies are independent.
struct CertificateRef {
  std::string id;  // SHA-256 fingerprint, 64 lower-case hex digits
  std::string kind;
  x509::CertificateInfo info;
  Bytes der;
  std::vector<Bytes> chain;  // issuers, nearest first, leaf excluded
  std::filesystem::path module;
  std::string token_label;
  std::string label;
  Bytes key_id;
  std::uint64_t slot = 0;
  // The token's user-PIN state when the listing read it: a locked PIN refuses every login, and
  // one at its final try locks at the next wrong PIN. Both false when the token did not say.
  bool user_pin_locked = false;
  bool user_pin_final_try = false;

  friend bool operator==(const CertificateRef&, const CertificateRef&) = default;
};

// A signing back end. One object is shared between threads; every operation is const and safe
// under concurrent calls. list_certificates and sign block: run them on the blocking-job pool.
class SigningProvider {
 public:
  virtual ~SigningProvider() = default;

  virtual std::string_view kind() const = 0;
  virtual Result<std::vector<CertificateRef>> list_certificates() const = 0;
  // RSA PKCS#1 v1.5 signature of `data` with SHA-256, after a user login with `pin`.
  virtual Result<Bytes> sign(const CertificateRef& certificate, const SecretString& pin,
                             const Bytes& data) const = 0;
};

}  // namespace korvel_sign_core
