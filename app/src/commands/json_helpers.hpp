#pragma once

// Small pieces the commands' JSON answers share.

#include <nlohmann/json.hpp>
#include <optional>

namespace korvel_signing_agent_lib::commands {

// The value, or null when there is none.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace korvel_signing_agent_lib::commands
