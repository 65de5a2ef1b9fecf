#pragma once

// The diagnostics command: what the agent finds on this machine. The PKCS#11 modules that
// discovery found, the configured module paths that are not files, every token reachable
// through the modules with its certificate count and PIN state (or the failure met while
// probing a module), and the configuration file's path. Changes no state.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_signing_agent_lib/commands/commands.hpp"

namespace korvel_signing_agent_lib::commands {

// One module that discovery found.
struct ModuleReport {
  std::string name;  // the module's label
  std::string path;
  bool test_only = false;
  // False when probing could not load it: the page then shows its failure alone, not a
  // "loaded" row beside it.
  bool loaded = true;

  static ModuleReport from(const korvel_sign_core::pkcs11::DiscoveredModule& module);
  nlohmann::ordered_json to_json() const;
};

// One configured module path that is not a file.
struct MissingModuleReport {
  std::string path;
  std::string source;  // "KORVEL_PKCS11_MODULE" or "agent.toml"

  static MissingModuleReport from(const korvel_sign_core::pkcs11::MissingModule& module);
  nlohmann::ordered_json to_json() const;
};

// One token, or one failure while probing a module (empty texts, zero, false and the error). A
// module that could not be loaded is told in Portuguese with its file name; the loader's own
// (English) text goes to the log.
struct TokenReport {
  std::string label;
  std::string module_name;  // a token's module label; a failing module's file name
  std::string manufacturer;
  std::string model;
  std::uint64_t certificates = 0;
  bool user_pin_locked = false;
  bool user_pin_final_try = false;
  std::optional<std::string> error;

  static TokenReport from(const korvel_sign_core::pkcs11::TokenEntry& entry);
  nlohmann::ordered_json to_json() const;
};

// The answer of diagnostics.
struct DiagnosticsReport {
  std::vector<ModuleReport> modules;
  std::vector<MissingModuleReport> missing;
  std::vector<TokenReport> tokens;
  std::optional<std::string> config_path;

  // {"modules", "missing", "tokens", "config_path"}, each record's keys in declaration order.
  nlohmann::ordered_json to_json() const;
};

// The command body, as the dispatcher calls it (a task on the worker threads); the probing runs
// on the blocking pool.
void diagnostics(const Call& call);

}  // namespace korvel_signing_agent_lib::commands
