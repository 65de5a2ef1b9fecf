/*
 * Makes failures of PKCS#11 calls into core errors or log text. A Failure holds either a return
 * value with its function name or a text of its own, and both conversions test rv to tell which.
 */
#include "pkcs11/call.hpp"

#include <fmt/format.h>

#include "pkcs11/ck_rv_text.hpp"

namespace korvel_sign_core::pkcs11::detail {

Failure Failure::returned(CK_RV rv, std::string_view function) {
  return Failure{rv, std::string(function), {}};
}

Failure Failure::other(std::string text) {
  return Failure{std::nullopt, {}, std::move(text)};
}

Error Failure::to_error() const {
  if (rv) return Error::from_ck_rv(*rv, function);
  return Error::from_pkcs11_failure(text);
}

std::string Failure::describe() const {
  if (rv) {
    return fmt::format("C_{} failed: {}", function,
                       korvel_sign_core::detail::ck_rv_description(*rv));
  }
  return text;
}

}  // namespace korvel_sign_core::pkcs11::detail

namespace korvel_sign_core {

// The conversion of a PKCS#11 failure lives with the calls that produce one.

Error Error::from_ck_rv(unsigned long rv, std::string_view function) {
  switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
      return token_removed();
    case CKR_PIN_INCORRECT:
      // The return value does not tell whether one try is left, so the last-attempt flag stays
      // false.
      return pin_incorrect(false);
    case CKR_PIN_LOCKED:
      return pin_locked();
    default:
      return pkcs11(std::string(function), detail::ck_rv_description(rv));
  }
}

Error Error::from_pkcs11_failure(std::string message) {
  // No function name is known here, so a dash takes its place in the message.
  return pkcs11("-", std::move(message));
}

}  // namespace korvel_sign_core
