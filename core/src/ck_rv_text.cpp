#include "ck_rv_text.hpp"

#include <fmt/format.h>

namespace korvel_sign_core::detail {

std::string ck_rv_description(unsigned long rv) {
  return fmt::format("The function returned the PKCS#11 code 0x{:08X}.", rv);
}

}  // namespace korvel_sign_core::detail
