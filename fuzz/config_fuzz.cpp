// The readers of agent.toml and trusted_origins.toml on arbitrary text: never a crash or an
// exception, and whatever the trusted-origins reader accepts is written back and read again
// unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../core/src/config/detail.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel_sign_core::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)detail::parse_agent_config(text);

  auto origins = detail::parse_trusted_origins(text);
  if (origins) {
    const auto written = detail::write_trusted_origins(*origins);
    check(written.has_value());
    auto reread = detail::parse_trusted_origins(*written);
    check(reread && *reread == *origins);
  }
  return 0;
}
