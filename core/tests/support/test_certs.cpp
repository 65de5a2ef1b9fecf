/*
 * Turns a CertSpec into signed DER through OpenSSL's X.509 objects. make_certificate fills in
 * serial, names, validity and key, passes the certificate to add_extensions, then signs and
 * encodes it. New objects sit in Owner pointers, and release() marks where another OpenSSL object
 * takes them over. Failed calls end in fail, which throws, except in verifies_sha256, which
 * answers false.
 */
#include "test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

#include "../../src/openssl_ptr.hpp"

namespace korvel_test {
namespace {

using korvel_sign_core::openssl::BasicConstraintsPtr;
using korvel_sign_core::openssl::GeneralNamesPtr;
using korvel_sign_core::openssl::Owner;
using korvel_sign_core::openssl::X509Ptr;
using NamePtr = Owner<X509_NAME, X509_NAME_free>;
using ExtensionPtr = Owner<X509_EXTENSION, X509_EXTENSION_free>;
using ObjectPtr = Owner<ASN1_OBJECT, ASN1_OBJECT_free>;
using StringPtr = Owner<ASN1_STRING, ASN1_STRING_free>;
using IntegerPtr = Owner<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamePtr = Owner<GENERAL_NAME, GENERAL_NAME_free>;
using TypePtr = Owner<ASN1_TYPE, ASN1_TYPE_free>;
using BioPtr = Owner<BIO, BIO_free>;
using MdCtxPtr = Owner<EVP_MD_CTX, EVP_MD_CTX_free>;

// Reports the oldest queued OpenSSL error, then empties the queue so that a later failure does not
// show leftovers from this one.
[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(what + ": " + buf);
}

template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) fail(what);
  return p;
}

// Success is a positive number, not just 1: X509_sign returns the signature size and
// sk_GENERAL_NAME_push the new entry count.
void check(int rc, const char* what) {
  if (rc <= 0) fail(what);
}

ObjectPtr object(const std::string& text) {
  return ObjectPtr(check(OBJ_txt2obj(text.c_str(), 0), "OBJ_txt2obj"));
}

NamePtr make_name(const std::vector<NameEntry>& entries) {
  NamePtr name(check(X509_NAME_new(), "X509_NAME_new"));
  for (const NameEntry& e : entries) {
    const ObjectPtr type = object(e.type);
    // Position -1 appends, so the encoding follows the vector's order. The last argument starts a
    // new RDN with 0 and joins the previous one with -1. The explicit length keeps NUL bytes,
    // which BMPString values contain.
    check(X509_NAME_add_entry_by_OBJ(name.get(), type.get(), e.string_type,
                                     reinterpret_cast<const unsigned char*>(e.value.data()),
                                     static_cast<int>(e.value.size()), -1, e.same_rdn ? -1 : 0),
          "X509_NAME_add_entry_by_OBJ");
  }
  return name;
}

// value must point to the structure OpenSSL expects for nid; void* hides a mismatch. X509_add_ext
// appends a duplicate of ext without looking for an existing one, so copies = 2 yields two
// identical extensions and 0 yields none.
void add_extension(X509* cert, int nid, bool critical, void* value, int copies) {
  for (int i = 0; i < copies; ++i) {
    ExtensionPtr ext(check(X509V3_EXT_i2d(nid, critical ? 1 : 0, value), "X509V3_EXT_i2d"));
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
  }
}

ASN1_TYPE* other_name_value(const OtherNameSpec& spec) {
  TypePtr value(check(ASN1_TYPE_new(), "ASN1_TYPE_new"));
  StringPtr content(check(ASN1_STRING_type_new(spec.value_type), "ASN1_STRING_type_new"));
  check(ASN1_STRING_set(content.get(), spec.value.data(), static_cast<int>(spec.value.size())),
        "ASN1_STRING_set");
  // ASN1_TYPE_set takes over the string and returns nothing to check, so ownership passes in the
  // call itself. The caller in turn owns the returned ASN1_TYPE.
  ASN1_TYPE_set(value.get(), spec.value_type, content.release());
  return value.release();
}

void add_subject_alt_names(X509* cert, const CertSpec& spec) {
  if (spec.other_names.empty() && spec.dns_names.empty()) return;
  GeneralNamesPtr names(check(sk_GENERAL_NAME_new_null(), "sk_GENERAL_NAME_new_null"));
  for (const OtherNameSpec& o : spec.other_names) {
    GeneralNamePtr name(check(GENERAL_NAME_new(), "GENERAL_NAME_new"));
    ObjectPtr oid = object(o.oid);
    TypePtr value(other_name_value(o));
    check(GENERAL_NAME_set0_othername(name.get(), oid.get(), value.get()),
          "GENERAL_NAME_set0_othername");
    // name owns both parts only once the call has succeeded. Releasing earlier would leak them
    // when check throws; not releasing would free them twice.
    oid.release();
    value.release();
    check(sk_GENERAL_NAME_push(names.get(), name.get()), "sk_GENERAL_NAME_push");
    name.release();
  }
  for (const std::string& dns : spec.dns_names) {
    GeneralNamePtr name(check(GENERAL_NAME_new(), "GENERAL_NAME_new"));
    StringPtr text(check(ASN1_IA5STRING_new(), "ASN1_IA5STRING_new"));
    check(ASN1_STRING_set(text.get(), dns.data(), static_cast<int>(dns.size())), "ASN1_STRING_set");
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text.release());
    check(sk_GENERAL_NAME_push(names.get(), name.get()), "sk_GENERAL_NAME_push");
    name.release();
  }
  add_extension(cert, NID_subject_alt_name, false, names.get(), spec.subject_alt_name_copies);
}

void add_extensions(X509* cert, const CertSpec& spec) {
  if (spec.ca) {
    BasicConstraintsPtr bc(check(BASIC_CONSTRAINTS_new(), "BASIC_CONSTRAINTS_new"));
    // DER TRUE is FF. FALSE is the field's default and is left out of the encoding, so ca = false
    // still writes the extension, holding an empty sequence (30 00), while an unset ca writes
    // none.
    bc->ca = *spec.ca ? 0xFF : 0;
    add_extension(cert, NID_basic_constraints, true, bc.get(), 1);
  }
  if (spec.key_usage) {
    StringPtr bits(check(ASN1_BIT_STRING_new(), "ASN1_BIT_STRING_new"));
    // Bit 0 is the most significant bit of the first byte: {0, 1} gives C0 with six unused bits,
    // encoded as 03 02 06 C0.
    for (const int bit : *spec.key_usage) {
      check(ASN1_BIT_STRING_set_bit(bits.get(), bit, 1), "ASN1_BIT_STRING_set_bit");
    }
    add_extension(cert, NID_key_usage, true, bits.get(), spec.key_usage_copies);
  }
  add_subject_alt_names(cert, spec);
  for (const RawExtension& raw : spec.extra_extensions) {
    const ObjectPtr oid = object(raw.oid);
    StringPtr value(check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new"));
    check(ASN1_STRING_set(value.get(), raw.value.data(), static_cast<int>(raw.value.size())),
          "ASN1_STRING_set");
    // The value bytes are not parsed here, so a test can write malformed content or repeat an
    // extension added above.
    ExtensionPtr ext(
        check(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), raw.critical ? 1 : 0, value.get()),
              "X509_EXTENSION_create_by_OBJ"));
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
  }
}

// Adds an INTEGER header and lets OpenSSL decode the result, which keeps the sign: 00 A1 B2
// becomes 02 03 00 A1 B2, and FF is read as -1. The single length byte limits content to 127
// bytes; empty content throws.
IntegerPtr make_serial(const Bytes& content) {
  Bytes der{0x02, static_cast<std::uint8_t>(content.size())};
  der.insert(der.end(), content.begin(), content.end());
  const unsigned char* p = der.data();
  return IntegerPtr(
      check(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())), "d2i_ASN1_INTEGER"));
}

void set_time(ASN1_TIME* field, std::int64_t unix_seconds) {
  check(ASN1_TIME_set(field, static_cast<time_t>(unix_seconds)) != nullptr ? 1 : 0,
        "ASN1_TIME_set");
}

}  // namespace

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

TestKey TestKey::ec() {
  EVP_PKEY* key = check(EVP_EC_gen("P-256"), "EVP_EC_gen");
  // Copies of the TestKey share this EVP_PKEY, which is freed with the last of them.
  return TestKey(key);
}

TestKey TestKey::rsa(int bits) {
  EVP_PKEY* key = check(EVP_RSA_gen(static_cast<unsigned int>(bits)), "EVP_RSA_gen");
  return TestKey(key);
}

Bytes TestKey::public_der() const {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key_.get(), &out);
  if (n <= 0) fail("i2d_PUBKEY");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string TestKey::private_pem() const {
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr),
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text must be copied before bio is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

Bytes make_certificate(const CertSpec& spec, const TestKey& subject_key, const TestKey& signer) {
  X509Ptr cert(check(X509_new(), "X509_new"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  const IntegerPtr serial = make_serial(spec.serial);
  check(X509_set_serialNumber(cert.get(), serial.get()), "X509_set_serialNumber");
  const NamePtr subject = make_name(spec.subject);
  // The issuer name is not compared with signer, so a test can name one issuer and sign with
  // another's key.
  const NamePtr issuer = make_name(spec.issuer.empty() ? spec.subject : spec.issuer);
  check(X509_set_subject_name(cert.get(), subject.get()), "X509_set_subject_name");
  check(X509_set_issuer_name(cert.get(), issuer.get()), "X509_set_issuer_name");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  set_time(X509_getm_notBefore(cert.get()), spec.not_before.value_or(now - 86400));
  set_time(X509_getm_notAfter(cert.get()), spec.not_after.value_or(now + 365 * 86400));
  check(X509_set_pubkey(cert.get(), subject_key.get()), "X509_set_pubkey");
  add_extensions(cert.get(), spec);
  // The signature covers the fields and extensions set above, so this must stay the last change to
  // the certificate.
  check(X509_sign(cert.get(), signer.get(), EVP_sha256()), "X509_sign");
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  if (n <= 0) fail("i2d_X509");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string certificate_pem(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(check(d2i_X509(nullptr, &p, static_cast<long>(der.size())), "d2i_X509"));
  BioPtr bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_X509(bio.get(), cert.get()), "PEM_write_bio_X509");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool verifies_sha256(const Bytes& der, const Bytes& data, const Bytes& signature) {
  const unsigned char* p = der.data();
  const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return false;
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly a negative number for
  // other errors, so the result is compared with 1 rather than used as a truth value.
  return ctx != nullptr &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                              X509_get0_pubkey(cert.get())) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                          data.size()) == 1;
}

}  // namespace korvel_test
