#pragma once

// Base64 of RFC 4648: the standard alphabet with "=" padding, for the service's records and the
// update signatures alike.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_base/result.hpp"

namespace korvel_base {

// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict decoding of exactly `text` (nothing is trimmed): padding is required and canonical, and
// the unused low bits of the last symbol must be zero; an empty text gives zero bytes. On
// failure, the decoder's fault: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace korvel_base
