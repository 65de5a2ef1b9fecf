/*
 * Makes throwaway certificates and RSA signatures with OpenSSL and checks such signatures.
 * make_cert() fills in the fields common to all certificates, the callers add the extensions that
 * set the role, and sign_cert() comes last because the signature covers everything before it.
 * Making and signing throw std::runtime_error when OpenSSL fails, while verify_rsa_sha256() and
 * common_name() answer unreadable input with false or an empty string.
 */
#include "korvel_fake_service/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korvel_fake_service {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the pointers below stay as
// small as raw ones and release their object on every throw.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("openssl: ") + what);
}

// Only for calls that report success as exactly 1; X509_sign() returns a size and is tested
// separately.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

KeyPtr ec_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EVP_EC_gen");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid" values are computed from the subject and issuer given here, so both must
  // already carry their public key or key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("X509V3_EXT_conf_nid");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext() stored a copy, so this one is freed in either case, before check() can throw.
  X509_EXTENSION_free(ext);
  check(ok, "X509_add_ext");
}

// A certificate for `key` named `cn`, issued by `issuer` (itself when null); signed later.
X509Ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer) {
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
  // Clears the top bit, so 0x9c becomes 0x1c. A set top bit would make the DER encoding add a
  // leading zero byte to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    fail("serial");
  }
  BN_free(bn);
  // Backdated by an hour to tolerate clocks that run behind; with the seven days below the
  // certificate is valid for 169 hours in all.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0),
        "X509_NAME_add_entry_by_txt");
  // For a self-signed certificate the issuer name is its own subject, which is why the subject is
  // set first.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "X509_set_issuer_name");
  check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
  // Hashes the public key, so it must follow X509_set_pubkey().
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which is present because issuers come from this
  // function too.
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

void sign_cert(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("X509_sign");
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM_write_bio_X509");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory still belongs to the BIO, so it is copied into the string before the BIO is
  // released on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is passed, so the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

X509Ptr cert_from_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // Gives null for text that holds no readable certificate; the callers test for it instead of
  // catching an exception.
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// Creates a new CA on every call and a server certificate signed by it. The CA key is dropped on
// return, so nothing further can be issued under that CA; a client needs the CA certificate to
// accept the server.
TlsMaterial make_tls_material() {
  KeyPtr ca_key = ec_key();
  X509Ptr ca = make_cert(ca_key.get(), "Korvel Test CA", nullptr);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign_cert(ca.get(), ca_key.get());

  KeyPtr server_key = ec_key();
  X509Ptr server = make_cert(server_key.get(), "localhost", ca.get());
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Clients compare the host they connect to with these names, so both the loopback address and
  // "localhost" work.
  add_ext(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  sign_cert(server.get(), ca_key.get());

  return {cert_to_pem(ca.get()), cert_to_pem(server.get()), key_to_pem(server_key.get())};
}

struct RsaSigner::Key {
  KeyPtr pkey;
};

// The certificate is self-signed, with the signer's own key and with cn as both subject and
// issuer.
RsaSigner::RsaSigner(const std::string& cn, int bits) : key_(std::make_unique<Key>()) {
  key_->pkey.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key_->pkey) fail("EVP_RSA_gen");
  X509Ptr cert = make_cert(key_->pkey.get(), cn.c_str(), nullptr);
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
  sign_cert(cert.get(), key_->pkey.get());
  cert_pem_ = cert_to_pem(cert.get());
  // Called with null, i2d_X509() only returns the length, which sizes the buffer for the second
  // call.
  const int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) fail("i2d_X509");
  cert_der_.resize(static_cast<std::size_t>(n));
  // i2d_X509() moves the pointer past what it wrote, so it gets a copy.
  unsigned char* out = cert_der_.data();
  i2d_X509(cert.get(), &out);
}

// Defaulted here rather than in the class because destroying or moving key_ needs the complete
// Key. A moved-from signer no longer has a key and must not sign.
RsaSigner::~RsaSigner() = default;
RsaSigner::RsaSigner(RsaSigner&&) noexcept = default;
RsaSigner& RsaSigner::operator=(RsaSigner&&) noexcept = default;

// Takes the message itself, not its digest: SHA-256 is applied inside. The padding is the RSA
// default, PKCS#1 v1.5, as verify_rsa_sha256() expects.
Bytes RsaSigner::sign(const Bytes& data) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) fail("EVP_MD_CTX_new");
  check(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()),
        "EVP_DigestSignInit");
  std::size_t len = 0;
  // With no output buffer this only reports the largest possible size, 256 bytes for a 2048-bit
  // key; the second call signs and sets the real length.
  check(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()), "EVP_DigestSign");
  Bytes sig(len);
  check(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()), "EVP_DigestSign");
  sig.resize(len);
  return sig;
}

bool verify_rsa_sha256(const std::string& cert_pem, const Bytes& data, const Bytes& signature) {
  X509Ptr cert = cert_from_pem(cert_pem);
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  // Without this test a certificate with an elliptic-curve key would be checked as ECDSA. The key
  // is borrowed from the certificate and is not freed.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // RSA keys default to PKCS#1 v1.5 padding.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // Compared with 1 because a mismatch gives 0 and other failures may give a negative value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

std::string common_name(const std::string& cert_pem) {
  X509Ptr cert = cert_from_pem(cert_pem);
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Searching from -1 covers the name from its start, so the first common name wins if there are
  // several.
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  // ASN1_STRING_to_UTF8() allocated this buffer, so it is released once the text has been copied.
  OPENSSL_free(utf8);
  return out;
}

}  // namespace korvel_fake_service
