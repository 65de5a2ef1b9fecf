// Domain to ASCII on arbitrary input. On ASCII input the fast path (lower-casing only) and the full
// UTS #46 processing must agree wherever the full processing succeeds, and it must succeed on every
// ASCII domain without an "xn--" label. On any input a result must be a fixed point: the host it
// gives maps to itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/detail.hpp"
#include "url/idna.hpp"

namespace detail = korvel_sign_core::url::detail;

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_ace_label(std::string_view s) {
  for (std::size_t begin = 0;;) {
    const std::string_view label = s.substr(begin, s.find('.', begin) - begin);
    if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    const auto dot = s.find('.', begin);
    if (dot == std::string_view::npos) return false;
    begin = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto result = detail::domain_to_ascii(input);
  if (result) {
    const auto again = detail::domain_to_ascii(*result);
    if (!again || *again != *result) fail("not a fixed point", *result, again ? *again : "failure");
  }

  if (is_ascii(input)) {
    const auto full = detail::idna::to_ascii(input);
    const std::string fast = result ? *result : std::string();
    if (full && *full != fast) fail("fast and full paths differ", fast, *full);
    if (!full && !has_ace_label(input)) fail("full path refuses an ASCII domain", input, "");
  }
  return 0;
}
