#pragma once

// The bare program's certificate decoding, straight on OpenSSL: what a signing operation must
// know of a certificate read from a token (its SHA-256 fingerprint as the id, the holder's name,
// CPF or CNPJ, the issuer's name, the validity, whether it is an authority and whether it may
// sign), the issuers of a leaf among the token's authorities, and the PEM form of a DER.

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel_bench {

using Bytes = std::vector<std::uint8_t>;

struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};

struct Decoded {
  Bytes der;
  std::unique_ptr<X509, X509Free> cert;
  std::string fingerprint;  // 64 lower-case hexadecimal digits
  std::string holder;       // the subject's common name
  std::string issuer;       // the issuer's common name
  std::optional<std::string> cpf, cnpj;
  std::time_t not_before = 0, not_after = 0;
  bool is_ca = false;
  bool can_sign = false;

  // What the user is shown of it: name, masked CPF or CNPJ, issuer and last valid day.
  std::string display(std::time_t now) const;
};

// Null when the bytes are not a certificate.
std::shared_ptr<const Decoded> decode(const Bytes& der);

// The issuers of `leaf` among `authorities`, nearest first.
std::vector<const Decoded*> issuers(const Decoded& leaf,
                                    const std::vector<const Decoded*>& authorities);

// PEM text: 64-character lines, each ending in a line feed.
std::string pem(const Bytes& der);

}  // namespace korvel_bench
