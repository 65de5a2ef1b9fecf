#pragma once

// The commands that carry one signing operation from the launch link to the signature:
// trust_origin remembers a service's origin, open_request opens the flow, fetch_request loads
// the request, choose_certificate hands the chosen certificate to the service, sign signs with
// the PIN and delivers the signature, cancel ends the operation.
//
// All but trust_origin work on the one open operation in AppState::flow. Each holds the
// operation's flow for the whole of its work on the flow; a command that finds it held is parked,
// not a thread, and the work itself runs as a job on the network pool (exchanges with the service)
// or the blocking pool (the token's signature), so that no worker thread ever waits for the flow,
// the service or a token. Each is bound to the operation it was sent for (flow_slot.hpp) and
// touches nothing once that operation has been replaced. cancel, and open_request replacing an open
// operation, give the operation up (abandon_operation): beside an exchange that holds it, else once
// the command that holds it lets go, the cancellation then going out in the background.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korvel_sign_core/flow.hpp"
#include "korvel_sign_core/service/wire.hpp"
#include "korvel_signing_agent_lib/commands/commands.hpp"

namespace korvel_signing_agent_lib::commands {

// Whether two launch links name the same request: the same origin and request token.
bool same_request(const korvel_sign_core::protocol::LaunchRequest& a,
                  const korvel_sign_core::protocol::LaunchRequest& b);

// The answer of open_request.
struct OpenedRequest {
  std::string origin;  // the normalised origin, without a trailing "/"
  bool origin_known = false;
  // The operation's number, which the front end passes back with the operation's commands.
  std::uint64_t operation = 0;

  static OpenedRequest from(const korvel_sign_core::SigningFlow& flow, std::uint64_t operation);
  // {"origin", "origin_known", "operation"}, in that order.
  nlohmann::ordered_json to_json() const;
};

// The answer of choose_certificate.
struct PreparedView {
  std::optional<std::string> signer_name;  // "name" of the signer object, when a string
  std::optional<std::string> policy_id;    // "id" of the policy object, when a string
  std::uint64_t bytes_to_sign_len = 0;

  static PreparedView from(const korvel_sign_core::PreparedSignature& prepared);
  // {"signer_name", "policy_id", "bytes_to_sign_len"}, in that order.
  nlohmann::ordered_json to_json() const;
};

// The answer of sign: {"status", "signature": {"sequence", "validation_status",
// "signer_name"}}, the summary's absent members null.
nlohmann::ordered_json completed_signature_to_json(const korvel_sign_core::CompletedSignature& c);

// The command bodies, as the dispatcher calls them. trust_origin runs on the main thread; the
// others as tasks on the worker threads.
void trust_origin(const Call& call);
void open_request(const Call& call);
void fetch_request(const Call& call);
void choose_certificate(const Call& call);
void sign(const Call& call);
void cancel(const Call& call);

}  // namespace korvel_signing_agent_lib::commands
