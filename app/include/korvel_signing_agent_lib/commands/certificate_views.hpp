#pragma once

// The certificates of the connected tokens as the front end shows them: CertificateView, the
// application's flattened form of a CertificateRef, and the two listing commands.
// list_certificates lists with the modules already loaded; rescan_certificates drops every
// loaded module first, so that modules and tokens are found afresh (the front end calls it every
// 2 seconds while it waits for a token). Neither touches the open signing flow.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korvel_sign_core/provider.hpp"
#include "korvel_signing_agent_lib/commands/commands.hpp"

namespace korvel_signing_agent_lib::commands {

struct CertificateView {
  std::string id;                       // the SHA-256 fingerprint
  std::string name;                     // the holder's name
  std::optional<std::string> document;  // the formatted CNPJ, else the masked CPF, else none
  std::string kind;                     // "e-CNPJ" with a CNPJ, else "e-CPF"
  std::string issuer;                   // the issuer's common name
  std::string not_before;               // YYYY-MM-DD (UTC)
  std::string not_after;                // YYYY-MM-DD (UTC)
  bool valid = false;                   // not_before <= now <= not_after
  // now < not_before: the page tells a certificate that is not valid yet from an expired one.
  bool not_yet_valid = false;
  std::string token_label;
  std::string module;  // the module file's name
  std::uint64_t chain_len = 0;
  bool test_only = false;  // set by the listing, from the test-only modules of discovery
  // The token's user-PIN state as the listing read it, so that the page can tell a locked token
  // before anyone types its PIN, and warn before the last try.
  bool user_pin_locked = false;
  bool user_pin_final_try = false;

  // The view at the current instant of the system clock.
  static CertificateView from(const korvel_sign_core::CertificateRef& certificate);
  // The view at `now`, compared in whole seconds as certificates hold their dates.
  static CertificateView from(const korvel_sign_core::CertificateRef& certificate,
                              std::chrono::system_clock::time_point now);

  // The fields as a JSON object, keys in declaration order.
  nlohmann::ordered_json to_json() const;
};

// The body of both listing commands: lists the certificates of every token on the blocking pool
// (after dropping the loaded modules when `rescan` is set) and answers their views.
void list_certificate_views(const Call& call, bool rescan);

// The command bodies, as the dispatcher calls them (tasks on the worker threads).
void list_certificates(const Call& call);
void rescan_certificates(const Call& call);

}  // namespace korvel_signing_agent_lib::commands
