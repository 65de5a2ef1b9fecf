// Reading agent.toml and trusted_origins.toml into their records, and writing the latter.
// The TOML reader (toml++) parses the document; the records are read from its tree here, so
// that unknown keys and wrong types are refused with our own descriptions.

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <tuple>

#include "config/detail.hpp"
#include "korvel_base/escape.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::config::detail {

namespace {

using Failure = std::string;

// The keys of a table in the order in which they appear in the file (the reader's table is
// sorted by name), so that the first problem in the file is the one reported.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(t.size());
  for (const auto& [key, node] : t) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  return entries;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_keys(std::span<const std::string_view> keys) {
  if (keys.size() == 1) return fmt::format("`{}`", keys[0]);
  if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0], keys[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", keys[i]);
  }
  return out;
}

Failure unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_keys(keys));
}

// What was found, for "invalid type" descriptions.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + toml_basic_string(node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Failure invalid_type(const toml::node& found, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} for key `{}`", describe(found), expected, key);
}

Result<std::vector<std::string>, Failure> string_array(const toml::node& node,
                                                       std::string_view key) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return unexpected(invalid_type(node, "an array of strings", key));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return unexpected(invalid_type(element, "a string", key));
    out.push_back(text->get());
  }
  return out;
}

Result<bool, Failure> boolean(const toml::node& node, std::string_view key) {
  const auto* flag = node.as_boolean();
  if (flag == nullptr) return unexpected(invalid_type(node, "a boolean", key));
  return flag->get();
}

// Parses a TOML document; the error is the reader's description with the place it refers to.
Result<toml::table, Failure> parse_document(std::string_view text) {
  if (!utf8::is_valid(text)) return unexpected(Failure("file is not valid UTF-8"));
  if (text.size() > kMaxFileBytes) {
    return unexpected(fmt::format("file is larger than {} bytes", kMaxFileBytes));
  }
  // The reader recurses once per level of nesting; a deep enough text would overflow the stack.
  if (auto too_deep = too_deeply_nested(text)) return unexpected(std::move(*too_deep));
  auto describe_error = [](const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fmt::format("{} at line {}, column {}", e.description(), at.line, at.column);
  };
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return unexpected(describe_error(e));
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return unexpected(describe_error(parsed.error()));
  return std::move(parsed).table();
#endif
}

constexpr std::array<std::string_view, 3> kConfigKeys = {"pkcs11_modules", "allowed_origins",
                                                         "allow_insecure_localhost"};
constexpr std::array<std::string_view, 1> kTrustedKeys = {"origins"};

Result<AgentConfig, std::string> read_agent_config(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return unexpected(std::move(document).error());
  AgentConfig config;
  for (const auto& [key_ptr, node] : in_file_order(*document)) {
    const std::string_view key = key_ptr->str();
    if (key == kConfigKeys[0] || key == kConfigKeys[1]) {
      auto list = string_array(*node, key);
      if (!list) return unexpected(std::move(list).error());
      (key == kConfigKeys[0] ? config.pkcs11_modules : config.allowed_origins) = std::move(*list);
    } else if (key == kConfigKeys[2]) {
      auto flag = boolean(*node, key);
      if (!flag) return unexpected(std::move(flag).error());
      config.allow_insecure_localhost = *flag;
    } else {
      return unexpected(unknown_field(key, kConfigKeys));
    }
  }
  return config;
}

Result<std::vector<std::string>, std::string> read_trusted_origins(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return unexpected(std::move(document).error());
  std::vector<std::string> origins;
  for (const auto& [key_ptr, node] : in_file_order(*document)) {
    const std::string_view key = key_ptr->str();
    if (key != kTrustedKeys[0]) return unexpected(unknown_field(key, kTrustedKeys));
    auto list = string_array(*node, key);
    if (!list) return unexpected(std::move(list).error());
    origins = std::move(*list);
  }
  return origins;
}

// Runs a reader so that nothing it throws (allocation failures, the reader's own exceptions)
// escapes; such a failure becomes its description.
template <class F>
auto guarded(F&& read, std::string_view text) noexcept -> decltype(read(text)) {
  try {
    return read(text);
  } catch (const std::exception& e) {
    try {
      return unexpected(std::string(e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  // Building the description itself failed; an empty one is all that is left.
  return unexpected(std::string());
}

}  // namespace

Result<AgentConfig, std::string> parse_agent_config(std::string_view text) noexcept {
  return guarded(read_agent_config, text);
}

Result<std::vector<std::string>, std::string> parse_trusted_origins(
    std::string_view text) noexcept {
  return guarded(read_trusted_origins, text);
}

std::string toml_basic_string(std::string_view text) {
  std::string out;
  korvel_base::escape::append(out, text, korvel_base::escape::Style::Toml);
  return out;
}

std::optional<std::string> write_trusted_origins(const std::vector<std::string>& origins) {
  for (const auto& origin : origins) {
    if (!utf8::is_valid(origin)) return std::nullopt;
  }
  std::string out = "origins = [";
  if (origins.size() == 1) {
    out += toml_basic_string(origins[0]);
  } else if (!origins.empty()) {
    out += '\n';
    for (const auto& origin : origins) {
      out += "    ";
      out += toml_basic_string(origin);
      out += ",\n";
    }
  }
  out += "]\n";
  return out;
}

}  // namespace korvel_sign_core::config::detail
