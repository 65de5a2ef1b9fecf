#pragma once

// Throw-away key material for tests, made with OpenSSL at run time: a CA with a server
// certificate for 127.0.0.1/localhost, and RSA signers that play the part of a token's key.
// Failures throw std::runtime_error (test code only).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel_fake_service {

using Bytes = std::vector<std::uint8_t>;

// A CA and a server certificate it issued for the names 127.0.0.1 and localhost.
struct TlsMaterial {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // the server certificate alone
  std::string server_key_pem;
};

TlsMaterial make_tls_material();

// An RSA key with a self-signed certificate, signing RSA PKCS#1 v1.5 over SHA-256.
class RsaSigner {
 public:
  explicit RsaSigner(const std::string& common_name, int bits = 2048);
  ~RsaSigner();
  RsaSigner(RsaSigner&&) noexcept;
  RsaSigner& operator=(RsaSigner&&) noexcept;

  const std::string& cert_pem() const noexcept { return cert_pem_; }
  const Bytes& cert_der() const noexcept { return cert_der_; }
  Bytes sign(const Bytes& data) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string cert_pem_;
  Bytes cert_der_;
};

// Whether `signature` is a valid RSA PKCS#1 v1.5 SHA-256 signature over `data` by the key of
// the PEM certificate. False for anything that does not parse.
bool verify_rsa_sha256(const std::string& cert_pem, const Bytes& data, const Bytes& signature);

// The subject's common name of a PEM certificate, or "" when it has none or does not parse.
std::string common_name(const std::string& cert_pem);

}  // namespace korvel_fake_service
