// Signing with the private key of a listed certificate, after a login with the user's PIN.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "openssl_ptr.hpp"
#include "pkcs11/client.hpp"
#include "pkcs11/loader.hpp"
#include "pkcs11/provider_detail.hpp"
#include "pkcs11/session.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

using detail::Ck;
using detail::Failure;
using detail::kTarget;
using detail::ModuleContext;
using detail::Session;

// The DER header of a DigestInfo with id-sha256 and NULL parameters (PKCS #1).
constexpr std::array<std::uint8_t, 19> kSha256DigestInfoPrefix = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Makes moduli comparable whatever their padding: 00 C1 05 and C1 05 both become C1 05. Input of
// zeros alone gives an empty result.
Bytes without_leading_zeros(const Bytes& bytes) {
  auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  return Bytes(first, bytes.end());
}

// The RSA modulus of the certificate's public key, when it has one.
std::optional<Bytes> rsa_modulus(const Bytes& der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  const openssl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  // Starting from null makes OpenSSL allocate the number, which is then ours to free.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1) return std::nullopt;
  const openssl::BignumPtr n(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), out.data());
  return without_leading_zeros(out);
}

// A null id asks for the private keys without filtering by CKA_ID. The template holds pointers to
// cls and to the id's bytes, so both must stay alive until the search returns.
Ck<std::vector<CK_OBJECT_HANDLE>> private_keys(const Session& session, const Bytes* id) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  std::vector<CK_ATTRIBUTE> match{{CKA_CLASS, &cls, sizeof cls}};
  if (id != nullptr) {
    match.push_back(
        {CKA_ID, const_cast<std::uint8_t*>(id->data()), static_cast<CK_ULONG>(id->size())});
  }
  return detail::find_objects(session, match);
}

// The certificate's private key: by CKA_ID, else by modulus, else the token's only key.
using MaybeKey = std::optional<CK_OBJECT_HANDLE>;

// An error means that a search failed; an empty optional means that the searches worked but
// settled on no key.
Ck<MaybeKey> find_private_key(const Session& session, const CertificateRef& certificate) {
  if (!certificate.key_id.empty()) {
    auto by_id = private_keys(session, &certificate.key_id);
    if (!by_id) return unexpected(std::move(by_id).error());
    if (!by_id->empty()) return MaybeKey(by_id->front());
  }
  // Also reached when the certificate has an id that no private key carries.
  auto all = private_keys(session, nullptr);
  if (!all) return unexpected(std::move(all).error());
  if (auto modulus = rsa_modulus(certificate.der)) {
    constexpr std::array<CK_ATTRIBUTE_TYPE, 1> kModulus{CKA_MODULUS};
    for (CK_OBJECT_HANDLE key : *all) {
      auto read = detail::attributes(session, key, kModulus);
      // A key whose modulus cannot be read is passed over, so that it does not hide a match
      // further on.
      if (!read || !(*read)[0]) continue;
      if (without_leading_zeros(*(*read)[0]) == *modulus) return MaybeKey(key);
    }
  }
  // With two or more keys and no match there is no choice to make, and the caller reports a
  // missing private key.
  if (all->size() == 1) return MaybeKey(all->front());
  return MaybeKey();
}

// The result is 51 bytes: the 19 of the header followed by the 32 of the digest, which SHA256
// writes straight into place.
Bytes sha256_digest_info(const Bytes& data) {
  Bytes info(kSha256DigestInfoPrefix.begin(), kSha256DigestInfoPrefix.end());
  info.resize(kSha256DigestInfoPrefix.size() + SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), info.data() + kSha256DigestInfoPrefix.size());
  return info;
}

// Everything between opening the session and closing it; the caller holds the sign lock.
Result<Bytes> sign_in_session(const ModuleContext& module, const CertificateRef& certificate,
                              const SecretString& pin, const Bytes& data) {
  const CK_SLOT_ID slot = certificate.slot;
  auto session = Session::open(module, slot);
  if (!session) return session.error().to_error();

  // Declared after the session, so it is destroyed first: the logout needs a session handle that
  // is still open.
  detail::UserLogin login(*session);
  if (auto logged_in = login.login(pin); !logged_in) {
    if (logged_in.error().is(CKR_PIN_INCORRECT)) {
      // The token's flags are read after the refusal, so they can reflect the attempt just made.
      // If this read fails, the error is still an incorrect PIN, only without the final-try mark.
      auto info = detail::token_info(module, slot);
      return Error::pin_incorrect(info && (info->flags & CKF_USER_PIN_FINAL_TRY) != 0);
    }
    return logged_in.error().to_error();
  }

  auto key = find_private_key(*session, certificate);
  if (!key) return key.error().to_error();
  if (!*key) return Error::no_private_key();

  // With this mechanism the token does the hashing, so it receives the data itself.
  auto signature = detail::sign_data(*session, CKM_SHA256_RSA_PKCS, **key, data);
  if (!signature && signature.error().is(CKR_MECHANISM_INVALID)) {
    log::warn(kTarget, "token sem CKM_SHA256_RSA_PKCS; usando SHA-256 local + CKM_RSA_PKCS");
    // CKM_RSA_PKCS only pads and applies the key, so the hash and its DigestInfo are built here;
    // the signature has the same PKCS #1 v1.5 form. Other errors do not lead here, since a second
    // attempt would not answer them.
    signature = detail::sign_data(*session, CKM_RSA_PKCS, **key, sha256_digest_info(data));
  }
  if (!signature) return signature.error().to_error();
  return std::move(signature).value();
}

}  // namespace

Result<Bytes> Pkcs11Provider::sign(const CertificateRef& certificate, const SecretString& pin,
                                   const Bytes& data) const {
  // The local pointer keeps the module's context alive to the end of the call, even if
  // forget_contexts empties the cache meanwhile.
  auto context = context_for(certificate.module);
  if (!context) return std::move(context).error();
  auto slots = detail::slots_with_initialized_token(**context);
  if (!slots) return slots.error().to_error();
  // Checked before the session opens, so a slot that no longer holds an initialized token is
  // reported as a removed token and the PIN is not sent.
  if (std::find(slots->begin(), slots->end(), certificate.slot) == slots->end()) {
    return Error::token_removed();
  }

  Result<Bytes> result = [&] {
    // Taken only now that the cache lock is released; held from opening the session to closing it.
    std::lock_guard lock(sign_lock_);
    return sign_in_session(**context, certificate, pin, data);
  }();
  // The sign lock was released when the lambda returned, so logging does not hold up another
  // signature.
  if (result) {
    log::info(kTarget, "assinatura produzida",
              {{"cert", certificate.info.holder_name}, {"bytes", data.size()}});
  }
  return result;
}

}  // namespace korvel_sign_core::pkcs11
