/*
 * Answers the diagnostics command with a JSON report of the PKCS#11 modules found, the modules
 * missing, the tokens and the configuration path. Missing modules are copied while the command is
 * being handled; modules and tokens are read later, in a job on the blocking pool. The job hands
 * its results to a callback that moves them into one report and resolves the call. A failure tied
 * to a module travels as a token entry with an error text, not as a failed call.
 */
#include "korvel_signing_agent_lib/diagnostics.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "json_helpers.hpp"
#include "korvel_sign_core/config.hpp"
#include "korvel_sign_core/pkcs11/modules.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_signing_agent_lib::commands {

namespace pkcs11 = korvel_sign_core::pkcs11;
namespace utf8 = korvel_sign_core::utf8;

namespace {

template <class Report>
nlohmann::ordered_json array_of(const std::vector<Report>& reports) {
  // An empty vector must give [], which a default-constructed json value, being null, would not.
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
  return ModuleReport{module.label, utf8::path_text(module.path), module.test_only};
}

nlohmann::ordered_json ModuleReport::to_json() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["path"] = path;
  out["test_only"] = test_only;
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
    // The order here must match the field order of TokenReport, as nothing names the fields;
    // neighbouring values of the same type could be swapped without a compile error.
    return TokenReport{
        token->label,        token->module_label,    token->manufacturer,       token->model,
        token->certificates, token->user_pin_locked, token->user_pin_final_try, std::nullopt};
  }
  const auto& failure = std::get<pkcs11::TokenFailure>(entry);
  // Only the module name and the error are filled in for a failure; the other fields keep their
  // defaults and are still written by to_json.
  TokenReport report;
  report.module_name = pkcs11::short_name(failure.module);
  report.error = failure.error.message();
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
  // The key is present either way: null for a token that was read, the message for a failure.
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
  // A shared reference, moved into the job below, keeps the provider alive while the job waits and
  // runs.
  std::shared_ptr<const pkcs11::Pkcs11Provider> provider = call.state().pkcs11;
  std::vector<MissingModuleReport> missing;
  for (const auto& module : provider->missing())
    missing.push_back(MissingModuleReport::from(module));

  call.after_blocking<Probed>(
      [provider = std::move(provider)]() mutable {
        Probed probed;
        for (const auto& module : provider->modules()) {
          probed.modules.push_back(ModuleReport::from(module));
        }
        for (const auto& entry : provider->tokens())
          probed.tokens.push_back(TokenReport::from(entry));
        // Releases the provider before the result is handed back, rather than when the closure is
        // destroyed.
        provider.reset();
        return probed;
      },
      [call, missing = std::move(missing)](JobOutcome<Probed> outcome) mutable {
        if (!outcome) return call.reject(internal_error(std::move(outcome).error()));
        DiagnosticsReport report;
        report.modules = std::move(outcome.value().modules);
        // Moving out of the capture needs the mutable lambda and leaves the list spent, so the
        // callback can build the report only once.
        report.missing = std::move(missing);
        report.tokens = std::move(outcome.value().tokens);
        // Without a configuration path the field stays empty and is sent as null; the report still
        // goes out.
        if (const auto path = korvel_sign_core::config::AgentConfig::path()) {
          report.config_path = utf8::path_text(*path);
        }
        call.resolve(report.to_json());
      });
}

}  // namespace korvel_signing_agent_lib::commands
