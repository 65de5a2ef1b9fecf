// The nesting scan that guards the TOML reader against the TOML reader itself: whatever the scan
// lets through, the reader must build no deeper than the limit, and whatever the reader builds
// within the limit, the scan must let through. The reader only sees what the scan accepts, or
// text too short in brackets, braces and dots to nest deeply enough to hurt its stack.

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../core/src/config/detail.hpp"

namespace {

using korvel_sign_core::config::detail::kMaxNesting;

// The reader nests at most one level per bracket, brace or dot of the text (and one for the
// last part of a key); this many stay far from its stack's limit.
constexpr std::size_t kSafeForTheReader = 2000;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::optional<toml::table> parse(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
#endif
}

// How deep the document nests, counted as the scan counts: every entry of a table is one level
// below it, whatever its value, and an array or inline table in an array one level below the
// array. Walked without recursion.
std::size_t nesting(const toml::table& document) {
  struct Item {
    const toml::node* node;
    std::size_t depth;
  };
  std::vector<Item> pending{{&document, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, item.depth);
    if (const toml::table* table = item.node->as_table()) {
      for (const auto& [key, node] : *table) pending.push_back({&node, item.depth + 1});
    } else if (const toml::array* array = item.node->as_array()) {
      for (const toml::node& node : *array) {
        if (node.is_table() || node.is_array()) pending.push_back({&node, item.depth + 1});
      }
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool refused = korvel_sign_core::config::detail::too_deeply_nested(text).has_value();
  if (refused) {
    const auto openers = std::count_if(text.begin(), text.end(),
                                       [](char c) { return c == '[' || c == '{' || c == '.'; });
    if (static_cast<std::size_t>(openers) > kSafeForTheReader) return 0;
  }
  const auto document = parse(text);
  if (!document) return 0;
  const std::size_t depth = nesting(*document);
  check(refused ? depth > kMaxNesting : depth <= kMaxNesting);
  return 0;
}
