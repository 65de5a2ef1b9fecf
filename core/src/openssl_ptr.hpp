#pragma once

// Owner types for the OpenSSL objects the core handles: each frees its object with the matching
// OpenSSL function.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "korvel_base/owner.hpp"

namespace korvel_sign_core::openssl {

using korvel_base::Owner;

using X509Ptr = Owner<X509, X509_free>;
using BignumPtr = Owner<BIGNUM, BN_free>;
using GeneralNamesPtr = Owner<GENERAL_NAMES, GENERAL_NAMES_free>;
using BitStringPtr = Owner<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraintsPtr = Owner<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using X509StorePtr = Owner<X509_STORE, X509_STORE_free>;

inline void free_bytes(unsigned char* p) noexcept {
  OPENSSL_free(p);
}
// Bytes OpenSSL allocated for the caller (i2d output, ASN1_STRING_to_UTF8 output).
using BytesPtr = Owner<unsigned char, free_bytes>;

}  // namespace korvel_sign_core::openssl
