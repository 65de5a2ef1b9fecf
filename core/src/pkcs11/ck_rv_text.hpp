#pragma once

#include <string>

namespace korvel_sign_core::detail {

// Our own English description of a PKCS#11 return value (CK_RV).
std::string ck_rv_description(unsigned long rv);

}  // namespace korvel_sign_core::detail
