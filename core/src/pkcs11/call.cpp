#include "pkcs11/call.hpp"

#include <fmt/format.h>

#include "ck_rv_text.hpp"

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
