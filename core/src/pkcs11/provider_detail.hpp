#pragma once

// Pieces the provider's operations share.

#include <p11-kit/pkcs11.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/client.hpp"
#include "pkcs11/text.hpp"

namespace korvel_sign_core::pkcs11::detail {

inline constexpr std::string_view kTarget = "korvel_sign_core::pkcs11::provider";

// A blank-padded field of CK_TOKEN_INFO as text.
template <std::size_t N>
std::string field_text(const unsigned char (&field)[N]) {
  return padded_field(std::string_view(reinterpret_cast<const char*>(field), N));
}

// The X.509 certificate objects visible in the session.
Ck<std::vector<CK_OBJECT_HANDLE>> find_certificates(const Session& session);

}  // namespace korvel_sign_core::pkcs11::detail
