/*
 * Lists the signing certificates for the front end as JSON views. The listing runs as a blocking
 * job, and its continuation turns each certificate into a view, marks those from test modules and
 * answers the call. A plain listing and a rescan share this path; the rescan first makes the
 * modules forget their contexts.
 */
#include "korvel_signing_agent_lib/commands/certificate_views.hpp"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "commands/json_helpers.hpp"
#include "korvel_sign_core/pkcs11/modules.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/x509.hpp"

namespace korvel_signing_agent_lib::commands {

using korvel_sign_core::CertificateRef;
using korvel_sign_core::Result;
namespace pkcs11 = korvel_sign_core::pkcs11;

namespace {

// The calendar date of an instant, UTC.
std::string date_text(korvel_sign_core::x509::Instant instant) {
  // Floors to the day, so 2025-03-01 23:59:59 gives "2025-03-01" whatever the local time zone.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(instant)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

}  // namespace

CertificateView CertificateView::from(const CertificateRef& certificate) {
  return from(certificate, std::chrono::system_clock::now());
}

// Taking `now` as a parameter makes the validity flags depend on the arguments alone. A CNPJ wins
// over a CPF when both are present and is formatted, while a CPF is masked. With neither, the
// document stays empty and the kind is still "e-CPF".
CertificateView CertificateView::from(const CertificateRef& certificate,
                                      std::chrono::system_clock::time_point now) {
  const auto& info = certificate.info;
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  CertificateView view;
  view.id = certificate.id;
  view.name = info.holder_name;
  if (info.cnpj) {
    view.document = korvel_sign_core::x509::format_cnpj(*info.cnpj);
  } else if (info.cpf) {
    view.document = korvel_sign_core::x509::mask_cpf(*info.cpf);
  }
  view.kind = info.cnpj ? "e-CNPJ" : "e-CPF";
  view.issuer = info.issuer_cn;
  view.not_before = date_text(info.not_before);
  view.not_after = date_text(info.not_after);
  // Both ends are inclusive in whole seconds: with not_after at 12:00:00, a `now` of 12:00:00.7 is
  // still valid. An expired certificate has both this flag and not_yet_valid false.
  view.valid = info.not_before <= second && second <= info.not_after;
  view.not_yet_valid = second < info.not_before;
  view.token_label = certificate.token_label;
  view.module = pkcs11::short_name(certificate.module);
  view.chain_len = certificate.chain.size();
  // A certificate alone does not tell this; list_certificate_views sets it afterwards from the
  // module's name.
  view.test_only = false;
  view.user_pin_locked = certificate.user_pin_locked;
  view.user_pin_final_try = certificate.user_pin_final_try;
  return view;
}

nlohmann::ordered_json CertificateView::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["name"] = name;
  out["document"] = or_null(document);
  out["kind"] = kind;
  out["issuer"] = issuer;
  out["not_before"] = not_before;
  out["not_after"] = not_after;
  out["valid"] = valid;
  out["not_yet_valid"] = not_yet_valid;
  out["token_label"] = token_label;
  out["module"] = module;
  out["chain_len"] = chain_len;
  out["test_only"] = test_only;
  out["user_pin_locked"] = user_pin_locked;
  out["user_pin_final_try"] = user_pin_final_try;
  return out;
}

void list_certificate_views(const Call& call, bool rescan) {
  std::shared_ptr<const korvel_sign_core::SigningProvider> provider = call.state().provider;
  std::shared_ptr<const pkcs11::Pkcs11Provider> modules = call.state().pkcs11;

  // Discovery ran once at start; the mark goes by the module file's name.
  std::set<std::string, std::less<>> test_only;
  // Must run before `modules` is moved into the job. The names go through the same short_name as
  // view.module, so the lookup matches; modules that share a short name share the mark.
  for (const auto& module : modules->modules()) {
    if (module.test_only) test_only.insert(pkcs11::short_name(module.path));
  }

  using Listing = Result<std::vector<CertificateRef>>;
  call.after_blocking<Listing>(
      [provider = std::move(provider), modules = std::move(modules), rescan]() mutable {
        if (rescan) modules->forget_contexts();
        auto listed = provider->list_certificates();
        // The job drops its handles as soon as the listing is done, not whenever the job object is
        // destroyed; this is why the lambda is mutable.
        provider.reset();
        modules.reset();
        return listed;
      },
      [call, test_only = std::move(test_only)](JobOutcome<Listing> outcome) {
        // Two layers can fail: the job itself, answered as an internal error, and the listing,
        // whose own error keeps its code.
        if (!outcome) return call.reject(internal_error(std::move(outcome).error()));
        Listing& listed = outcome.value();
        if (!listed) return call.reject(CommandError::from(std::move(listed).error()));
        auto views = nlohmann::ordered_json::array();
        for (const auto& certificate : listed.value()) {
          CertificateView view = CertificateView::from(certificate);
          view.test_only = test_only.contains(view.module);
          views.push_back(view.to_json());
        }
        // The views are complete JSON by now, so the certificate references are released before
        // the answer goes out.
        listed.value().clear();
        call.resolve(views);
      });
}

void list_certificates(const Call& call) {
  list_certificate_views(call, false);
}

void rescan_certificates(const Call& call) {
  list_certificate_views(call, true);
}

}  // namespace korvel_signing_agent_lib::commands
