#pragma once

// Throw-away keys and X.509 certificates for tests, built in memory with the OpenSSL C API.
//
// A certificate is described by a CertSpec (subject and issuer names attribute by attribute with
// their ASN.1 string types, serial bytes, validity, basicConstraints, keyUsage, otherName and DNS
// subject alternative names, duplicated or raw extensions) and signed by any TestKey:
//
//   TestKey root_key = TestKey::ec();
//   CertSpec root;
//   root.subject = {{"CN", "Raiz de Teste"}};
//   root.ca = true;
//   Bytes root_der = make_certificate(root, root_key, root_key);
//
//   CertSpec leaf;
//   leaf.subject = {{"CN", "FULANO:12345678909"}};
//   leaf.issuer = root.subject;
//   leaf.other_names = {{"2.16.76.1.3.1", to_bytes("0101198012345678909")}};
//   Bytes leaf_der = make_certificate(leaf, TestKey::ec(), root_key);
//
// Failures throw std::runtime_error (test code only).

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_test {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

// A key pair. EC P-256 keys are quick to make; RSA keys when a test signs with PKCS#1 v1.5.
class TestKey {
 public:
  static TestKey ec();
  static TestKey rsa(int bits = 2048);

  EVP_PKEY* get() const noexcept { return key_.get(); }
  // The SubjectPublicKeyInfo DER of the public half.
  Bytes public_der() const;
  // The private key as PKCS#8 PEM text.
  std::string private_pem() const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
  };
  explicit TestKey(EVP_PKEY* key) : key_(key, Free{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// One attribute of a name. `type` is a short name ("CN", "O", ...) or a dotted OID; `value` holds
// the raw content bytes of the string, stored with the ASN.1 string type `string_type`
// (V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING with UCS-2 big-endian bytes, ...).
// `same_rdn` joins the attribute to the previous relative distinguished name.
struct NameEntry {
  std::string type;
  std::string value;
  int string_type = V_ASN1_UTF8STRING;
  bool same_rdn = false;
};

// An otherName subject alternative name. For primitive types `value` is the content bytes; for
// V_ASN1_SEQUENCE, V_ASN1_SET and V_ASN1_OTHER it is the whole DER element, written as it is.
struct OtherNameSpec {
  std::string oid;
  Bytes value;
  int value_type = V_ASN1_OCTET_STRING;
};

// An extension written as given: its OID, criticality and the DER of its value.
struct RawExtension {
  std::string oid;
  Bytes value;
  bool critical = false;
};

struct CertSpec {
  std::vector<NameEntry> subject;
  // Empty: the subject (a self-issued certificate).
  std::vector<NameEntry> issuer;
  // Content bytes of the serial's INTEGER (two's complement, minimal: 00 A1 B2 or 05 or FF).
  Bytes serial = {0x01};
  // Unix seconds; defaults: a day ago and a year from now.
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> not_after;
  // basicConstraints with this cA flag; absent when unset.
  std::optional<bool> ca;
  // keyUsage with these bit numbers set (0 digitalSignature, 1 nonRepudiation, 2 keyEncipherment,
  // 5 keyCertSign, ...); absent when unset.
  std::optional<std::vector<int>> key_usage;
  std::vector<OtherNameSpec> other_names;
  std::vector<std::string> dns_names;
  // How many times the keyUsage and the subjectAltName extensions are written (for duplicates).
  int key_usage_copies = 1;
  int subject_alt_name_copies = 1;
  std::vector<RawExtension> extra_extensions;
};

// The DER of a v3 certificate for `subject_key`, signed with `signer` (SHA-256).
Bytes make_certificate(const CertSpec& spec, const TestKey& subject_key, const TestKey& signer);

// The PEM text of a DER certificate, as the openssl tool writes it.
std::string certificate_pem(const Bytes& der);

// Whether `signature` is a valid SHA-256 signature of `data` by the DER certificate's key (RSA
// keys: PKCS#1 v1.5).
bool verifies_sha256(const Bytes& der, const Bytes& data, const Bytes& signature);

}  // namespace korvel_test
