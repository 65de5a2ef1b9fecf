// Parses arbitrary input as a URL; a URL that parses must serialise to a text that parses back to
// the same URL. Also feeds the input to the form-urlencoded parser and checks its round trip.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "korvel_sign_core/url/url.hpp"

using korvel_sign_core::url::form_urlencoded_parse;
using korvel_sign_core::url::form_urlencoded_serialize;
using korvel_sign_core::url::Url;

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto url = Url::parse(input)) {
    const auto again = Url::parse(url->href());
    if (!again) fail("href does not parse again", url->href(), again.error());
    if (again->href() != url->href()) fail("href is not stable", url->href(), again->href());
  }

  // Parsing, serialising and parsing again gives the same pairs.
  const auto pairs = form_urlencoded_parse(input);
  const auto text = form_urlencoded_serialize(pairs);
  if (form_urlencoded_parse(text) != pairs) fail("form pairs are not stable", input, text);
  return 0;
}
