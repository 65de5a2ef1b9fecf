// Launch links and origins from arbitrary bytes: never a crash, an exception or a broken
// invariant of the accepted values.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel_sign_core/launch/protocol.hpp"

namespace {

using namespace korvel_sign_core;

bool is_token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '=';
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto origin = protocol::normalize_origin(text)) {
    // A normalised origin is a fixed point and never ends in "/".
    check(!origin->empty() && origin->back() != '/');
    auto again = protocol::normalize_origin(*origin);
    check(again && *again == *origin);
  } else {
    check(origin.error().kind() == Error::Kind::InvalidLaunchUrl);
    (void)origin.error().message();
  }

  if (auto request = protocol::parse_launch_url(text)) {
    check(!request->request.empty() && request->request.size() <= 2048);
    for (char c : request->request) check(is_token_byte(c));
    // The origin URL reads back as the normalised origin; special schemes add the "/" path.
    const std::string& href = request->origin.href();
    auto origin = protocol::normalize_origin(href);
    check(origin.has_value());
    check(href == (request->origin.is_special() ? *origin + "/" : *origin));
    const protocol::OriginPolicy policy{{*origin}, true};
    auto verdict = policy.evaluate(request->origin);
    check(!verdict ? verdict.error().kind() == Error::Kind::OriginNotAllowed : !*verdict);
  } else {
    check(request.error().kind() == Error::Kind::InvalidLaunchUrl);
    (void)request.error().message();
  }
  return 0;
}
