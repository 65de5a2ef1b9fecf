// Decodes arbitrary bytes as every answer of the signing service. Decoding must never crash,
// throw or hang; whatever decodes must survive being written back and read again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvel_sign_core/service/json_reader.hpp"
#include "korvel_sign_core/service/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel_sign_core;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto info = decode_request_info(body)) {
    const auto again = decode_request_info(request_info_to_json(*info).dump());
    if (!again || !(*again == *info)) std::abort();
  }
  (void)decode_prepared_signature(body);
  (void)decode_completed_signature(body);
  (void)decode_server_error(body);
  const bool well_formed = check_json_text(body).has_value();
  if (auto value = json::parse(body)) {
    // A value read by the strict reader is always valid UTF-8, so writing it cannot throw.
    const auto again = json::parse(value->dump());
    if (!again || !well_formed) std::abort();
  }
  (void)base64_decode_strict(body);
  return 0;
}
