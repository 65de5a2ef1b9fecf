/*
 * Builds the JSON answer that shows which PKCS#11 modules and tokens the agent can see. The
 * diagnostics command notes the missing modules first, then probes the provider in a job on the
 * blocking pool, and a completion callback joins both parts into one report. The from functions
 * turn provider values into plain report structs, and the to_json functions write those structs
 * out. The probing job reads the tokens before the modules, because a module's loaded flag is
 * worked out from the token entries that failed.
 */
#include "korvel_signing_agent_lib/commands/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/json_helpers.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/pkcs11/modules.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_signing_agent_lib::commands {

namespace pkcs11 = korvel_sign_core::pkcs11;
namespace utf8 = korvel_sign_core::utf8;
namespace log = korvel_sign_core::log;
using korvel_sign_core::Error;

namespace {

// What the idle screen says of a module that could not be loaded. The loader's details (the
// dynamic loader's or the module's own English text) only help support, so they go to the log.
std::string load_failure_text(const std::string& file, const Error& error) {
  // The error kind alone does not tell a library that failed to load from one that loaded but did
  // not start, so the prefix of the detail text decides. Changing that prefix where the error is
  // made would silently select the other message.
  if (std::string_view(error.detail()).starts_with("C_Initialize:")) {
    return fmt::format("o driver {} foi carregado, mas não iniciou (detalhes no log)", file);
  }
  return fmt::format("não foi possível carregar {} como driver de token PKCS#11 (detalhes no log)",
                     file);
}

template <class Report>
nlohmann::ordered_json array_of(const std::vector<Report>& reports) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& report : reports) out.push_back(report.to_json());
  return out;
}

// What the probing job gives back.
struct Probed {
  std::vector<ModuleReport> modules;
  std::vector<TokenReport> tokens;
};

}  // namespace

ModuleReport ModuleReport::from(const pkcs11::DiscoveredModule& module) {
  // The loaded flag is not set here; diagnostics fills it in once the tokens have been probed.
  return ModuleReport{module.label, utf8::path_text(module.path), module.test_only};
}

nlohmann::ordered_json ModuleReport::to_json() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the answer.
  nlohmann::ordered_json out;
  out["name"] = name;
  out["path"] = path;
  out["test_only"] = test_only;
  out["loaded"] = loaded;
  return out;
}

MissingModuleReport MissingModuleReport::from(const pkcs11::MissingModule& module) {
  return MissingModuleReport{utf8::path_text(module.path), std::string(module.source)};
}

nlohmann::ordered_json MissingModuleReport::to_json() const {
  nlohmann::ordered_json out;
  out["path"] = path;
  out["source"] = source;
  return out;
}

TokenReport TokenReport::from(const pkcs11::TokenEntry& entry) {
  if (const auto* token = std::get_if<pkcs11::TokenSummary>(&entry)) {
    // Positional initialisation: the values must follow the declaration order of TokenReport's
    // fields. The closing nullopt is the error, absent for a token that was read.
    return TokenReport{
        token->label,        token->module_label,    token->manufacturer,       token->model,
        token->certificates, token->user_pin_locked, token->user_pin_final_try, std::nullopt};
  }
  // std::get throws if the entry holds neither alternative, so a new kind of TokenEntry needs its
  // own branch above.
  const auto& failure = std::get<pkcs11::TokenFailure>(entry);
  TokenReport report;
  report.module_name = pkcs11::short_name(failure.module);
  if (failure.error.kind() == Error::Kind::ModuleLoad) {
    report.error = load_failure_text(report.module_name, failure.error);
  } else {
    report.error = failure.error.message();
  }
  return report;
}

nlohmann::ordered_json TokenReport::to_json() const {
  nlohmann::ordered_json out;
  out["label"] = label;
  out["module_name"] = module_name;
  out["manufacturer"] = manufacturer;
  out["model"] = model;
  out["certificates"] = certificates;
  out["user_pin_locked"] = user_pin_locked;
  out["user_pin_final_try"] = user_pin_final_try;
  out["error"] = or_null(error);
  return out;
}

nlohmann::ordered_json DiagnosticsReport::to_json() const {
  nlohmann::ordered_json out;
  out["modules"] = array_of(modules);
  out["missing"] = array_of(missing);
  out["tokens"] = array_of(tokens);
  out["config_path"] = or_null(config_path);
  return out;
}

void diagnostics(const Call& call) {
  std::shared_ptr<const pkcs11::Pkcs11Provider> provider = call.state().pkcs11;
  std::vector<MissingModuleReport> missing;
  for (const auto& module : provider->missing())
    missing.push_back(MissingModuleReport::from(module));

  call.after_blocking<Probed>(
      [provider = std::move(provider)]() mutable {
        Probed probed;
        std::vector<std::filesystem::path> unloaded;
        // If A fails with ModuleLoad and B fails for another reason, unloaded holds only A: A is
        // reported with loaded false, B with loaded true, and both failures appear among the
        // tokens.
        for (const auto& entry : provider->tokens()) {
          if (const auto* failure = std::get_if<pkcs11::TokenFailure>(&entry);
              failure != nullptr && failure->error.kind() == Error::Kind::ModuleLoad) {
            log::warn(kLogTarget, "driver de token não carregado",
                      {{"module", utf8::path_text(failure->module)},
                       {"error", failure->error.message()}});
            unloaded.push_back(failure->module);
          }
          probed.tokens.push_back(TokenReport::from(entry));
        }
        for (const auto& module : provider->modules()) {
          ModuleReport report = ModuleReport::from(module);
          // Matched by whole path, not by the short name shown to the user, so two modules with
          // the same file name in different folders stay distinct.
          report.loaded = std::ranges::find(unloaded, module.path) == unloaded.end();
          probed.modules.push_back(std::move(report));
        }
        // Lets go of the job's reference as soon as probing ends, so the closure does not prolong
        // the provider's life. This is why the lambda is mutable.
        provider.reset();
        return probed;
      },
      [call, missing = std::move(missing)](JobOutcome<Probed> outcome) mutable {
        // A job that did not complete rejects the whole call; the missing modules already gathered
        // are not sent alone.
        if (!outcome) return call.reject(internal_error(std::move(outcome).error()));
        DiagnosticsReport report;
        report.modules = std::move(outcome.value().modules);
        report.missing = std::move(missing);
        report.tokens = std::move(outcome.value().tokens);
        if (const auto path = korvel_sign_core::config::AgentConfig::path()) {
          report.config_path = utf8::path_text(*path);
        }
        call.resolve(report.to_json());
      });
}

}  // namespace korvel_signing_agent_lib::commands
