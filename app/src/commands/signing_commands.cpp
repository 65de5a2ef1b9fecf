#include "korvel_signing_agent_lib/commands/signing_commands.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "commands/json_helpers.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/provider.hpp"
#include "korvel_signing_agent_lib/commands/abandon_operation.hpp"

namespace korvel_signing_agent_lib::commands {

namespace log = korvel_sign_core::log;
using korvel_sign_core::CertificateRef;
using korvel_sign_core::Error;
using korvel_sign_core::Result;
using korvel_sign_core::SecretString;
using korvel_sign_core::SigningFlow;

namespace {

CommandError replaced_operation() {
  return CommandError::from(Error::invalid_state("a operação foi substituída por outra"));
}

// The answer of a command whose operation was given up while it waited or while its exchange
// with the service ran: the exchange's result, if any, is dropped.
CommandError cancelled_operation() {
  return CommandError::from(Error::invalid_state("a operação foi cancelada"));
}

CommandError no_open_operation() {
  return CommandError::from(Error::invalid_state("nenhuma operação aberta"));
}

// Marks the operation as in an exchange with its service for as long as it lives (when the
// service still waits for it), so that giving it up does not wait for the exchange.
class ExchangeMark {
 public:
  ExchangeMark(Operation& operation, const SigningFlow& flow)
      : operation_(still_open(flow.state().kind()) ? &operation : nullptr),
        allowed_(!operation_ || operation_->begin_exchange()) {}
  ExchangeMark(const ExchangeMark&) = delete;
  ExchangeMark& operator=(const ExchangeMark&) = delete;
  ~ExchangeMark() {
    if (operation_ && allowed_) operation_->end_exchange();
  }
  // Whether the exchange may start: the operation is not being given up.
  bool allowed() const { return allowed_; }
  // When it has ended: whether the operation was given up meanwhile.
  bool abandoned() const { return operation_ && operation_->abandoned(); }

 private:
  Operation* operation_;
  bool allowed_;
};

// Where a flow command's work runs: the exchanges with the service on the network pool, the
// signature (token work, then its delivery) on the blocking pool.
enum class Pool { Network, Token };

// What a flow command's work answers.
using Reply = std::variant<nlohmann::ordered_json, CommandError>;

// Runs `work` on the open operation's flow once the command's turn has come, with the flow held
// (see with_operation): when the slot no longer holds the operation the command was sent for,
// the command answers invalid_state and touches nothing. The answer goes out once the operation
// knows whether its flow is still open, so that the page's next command finds it so.
void with_flow(const Call& call, const Binding& bound, Pool where,
               std::function<Reply(Operation& operation, SigningFlow& flow)> work) {
  std::shared_ptr<Operation> operation;
  bool matches = false;
  {
    auto slot = call.state().flow.lock();
    matches = bound.matches(*slot);
    if (matches) operation = slot->current;
  }
  if (!matches) return call.reject(replaced_operation());
  if (!operation) return call.reject(no_open_operation());
  AppHandle& app = call.app();
  auto& pool = where == Pool::Network ? app.network() : app.blocking();
  with_operation(operation, pool, [call, operation, work = std::move(work)](HeldFlow& flow) {
    if (operation->abandoned()) return call.reject(cancelled_operation());
    if (!flow) return call.reject(no_open_operation());
    const Reply reply = work(*operation, *flow);
    const bool ended = !still_open(flow->state().kind());
    if (ended) operation->end();
    if (const auto* error = std::get_if<CommandError>(&reply)) {
      call.reject(*error);
    } else {
      call.resolve(std::get<nlohmann::ordered_json>(reply));
    }
    // The operation over, its connections to the service close now, once the answer is on its
    // way, rather than when the next link replaces the flow: the next operation's first
    // exchange then does not meet their closing.
    if (ended) flow->close_connections();
  });
}

// Runs an exchange with the service on the held flow, unless the operation is being given up;
// a result that comes after the operation was given up beside it is dropped. None in both
// cases: the command answers cancelled_operation.
template <class Exchange>
auto exchange(Operation& operation, SigningFlow& flow, Exchange run)
    -> std::optional<decltype(run())> {
  ExchangeMark mark(operation, flow);
  if (!mark.allowed()) return std::nullopt;
  auto result = run();
  if (mark.abandoned()) return std::nullopt;
  return result;
}

// The member `key` of a JSON object, when the value is an object and the member a string.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

OpenedRequest OpenedRequest::from(const SigningFlow& flow, std::uint64_t operation) {
  std::string origin = flow.launch().origin.href();
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  return OpenedRequest{std::move(origin), !flow.origin_unknown(), operation};
}

nlohmann::ordered_json OpenedRequest::to_json() const {
  nlohmann::ordered_json out;
  out["origin"] = origin;
  out["origin_known"] = origin_known;
  out["operation"] = operation;
  return out;
}

bool same_request(const korvel_sign_core::protocol::LaunchRequest& a,
                  const korvel_sign_core::protocol::LaunchRequest& b) {
  return a.origin.href() == b.origin.href() && a.request == b.request;
}

PreparedView PreparedView::from(const korvel_sign_core::PreparedSignature& prepared) {
  return PreparedView{string_member(prepared.signer, "name"), string_member(prepared.policy, "id"),
                      prepared.bytes_to_sign.size()};
}

nlohmann::ordered_json PreparedView::to_json() const {
  nlohmann::ordered_json out;
  out["signer_name"] = or_null(signer_name);
  out["policy_id"] = or_null(policy_id);
  out["bytes_to_sign_len"] = bytes_to_sign_len;
  return out;
}

nlohmann::ordered_json completed_signature_to_json(const korvel_sign_core::CompletedSignature& c) {
  nlohmann::ordered_json summary;
  summary["sequence"] = or_null(c.signature.sequence);
  summary["validation_status"] = or_null(c.signature.validation_status);
  summary["signer_name"] = or_null(c.signature.signer_name);
  nlohmann::ordered_json out;
  out["status"] = c.status;
  out["signature"] = std::move(summary);
  return out;
}

void trust_origin(const Call& call) {
  const auto origin = call.arg("origin");
  if (!origin) return;
  auto stored = korvel_sign_core::config::trust_origin(*origin);
  if (!stored) {
    call.reject(CommandError::from(std::move(stored).error()));
    return;
  }
  log::info(kLogTarget, "origem memorizada", {{"origin", *origin}});
  call.resolve(nullptr);
}

void open_request(const Call& call) {
  const auto url = call.arg("url");
  if (!url) return;
  AppState& state = call.state();
  const std::uint64_t number = call.link_number();
  // The new flow is built and judged before the slot is looked at: a refused link is answered
  // at once and leaves an open flow alone.
  auto created = SigningFlow::from_url(*url, state.config.origin_policy(state.dev), state.provider,
                                       state.trust_anchors);
  if (!created) {
    call.reject(CommandError::from(std::move(created).error()));
    return;
  }
  state.operations.accept(number);
  auto opened = OpenedRequest::from(created.value(), number);
  auto fresh = std::make_shared<Operation>(number, std::move(created).value(), state.restart_gate);
  // Bound to nothing: a link acts on whatever the slot holds, unless a later link got there
  // first. The slot is held only for the look and the swap, so an operation whose exchange has
  // stalled holds up nothing here: it is given up beside its exchange.
  enum class Outcome { Late, Same, Opened };
  // The operation taken out of the slot is let go after the slot: the last reference to it may
  // end it, and ending one may run an update's restart.
  std::shared_ptr<Operation> previous;
  const Outcome outcome = [&] {
    auto slot = state.flow.lock();
    if (number < slot->latest_link) return Outcome::Late;
    slot->latest_link = number;
    // The same link again (a double click, a browser that asks twice): the operation on screen
    // goes on untouched. Its origin is judged afresh, as for any link.
    if (slot->current && !slot->current->over() &&
        same_request(slot->current->launch, fresh->launch)) {
      opened.operation = slot->operation;
      return Outcome::Same;
    }
    previous = std::exchange(slot->current, std::move(fresh));
    slot->operation = number;
    return Outcome::Opened;
  }();
  const bool replaced = previous && !previous->over();
  if (outcome == Outcome::Late) return call.reject(replaced_operation());
  if (replaced) {
    log::warn(kLogTarget, "operação anterior substituída; cancelando no servidor");
    abandon_operation(call.app(), call.shared_state(), std::move(previous), /*open_only=*/true,
                      std::nullopt, [](Abandoned) {});
  }
  call.resolve(opened.to_json());
}

void fetch_request(const Call& call) {
  const auto bound = call.binding();
  if (!bound) return;
  with_flow(call, *bound, Pool::Network, [](Operation& operation, SigningFlow& flow) -> Reply {
    auto info = exchange(operation, flow, [&] { return flow.fetch(); });
    if (!info) return cancelled_operation();
    if (!*info) return CommandError::from(std::move(*info).error());
    return korvel_sign_core::request_info_to_json(info->value());
  });
}

void choose_certificate(const Call& call) {
  auto id = call.arg("certId");
  if (!id) return;
  const auto bound = call.binding();
  if (!bound) return;
  // The listing runs before the slot is waited for, and without holding it.
  std::shared_ptr<const korvel_sign_core::SigningProvider> provider = call.state().provider;
  using Listing = Result<std::vector<CertificateRef>>;
  call.after_blocking<Listing>(
      [provider = std::move(provider)]() mutable {
        auto listed = provider->list_certificates();
        provider.reset();
        return listed;
      },
      [call, bound = *bound, id = std::move(*id)](JobOutcome<Listing> outcome) {
        if (!outcome) return call.reject(internal_error(std::move(outcome).error()));
        Listing& listed = outcome.value();
        if (!listed) return call.reject(CommandError::from(std::move(listed).error()));
        std::shared_ptr<CertificateRef> chosen;
        for (auto& certificate : listed.value()) {
          if (certificate.id == id) {
            chosen = std::make_shared<CertificateRef>(std::move(certificate));
            break;
          }
        }
        listed.value().clear();
        if (!chosen) {
          return call.reject(
              CommandError::from(Error::certificate_not_found("o token foi removido?")));
        }
        // Checked under the slot, after the listing: the operation may have been replaced while
        // the token was read.
        with_flow(
            call, bound, Pool::Network, [chosen](Operation& operation, SigningFlow& flow) -> Reply {
              auto prepared = exchange(operation, flow,
                                       [&] { return flow.choose_certificate(std::move(*chosen)); });
              if (!prepared) return cancelled_operation();
              if (!*prepared) return CommandError::from(std::move(*prepared).error());
              return PreparedView::from(prepared->value().get()).to_json();
            });
      });
}

void sign(const Call& call) {
  auto secret = call.secret("pin");
  if (!secret) return;
  // Shared so that the parked command can carry it; wiped when the last holder lets go, and by
  // the flow when its signing job ends.
  auto pin = std::make_shared<SecretString>(std::move(*secret));
  secret.reset();
  const auto bound = call.binding();
  if (!bound) {
    pin->clear();
    return;
  }
  // On the token's pool: the signature, then its delivery, in one job.
  with_flow(call, *bound, Pool::Token, [pin](Operation&, SigningFlow& flow) mutable -> Reply {
    auto completed = flow.sign_and_complete(std::move(pin));
    if (!completed) return CommandError::from(std::move(completed).error());
    log::info(kLogTarget, "assinatura concluída pela interface",
              {{"status", completed.value().status}});
    return completed_signature_to_json(completed.value());
  });
}

void cancel(const Call& call) {
  const auto bound = call.binding();
  if (!bound) return;
  // The operation leaves the slot at once and the service is told once: beside an exchange
  // that holds the flow (which may have stalled), else when the command that holds it lets go,
  // in the background and within the same bound as when the window closes, so that nothing the
  // page does next waits for a service that is slow or gone.
  std::shared_ptr<Operation> operation;
  bool matches = false;
  {
    auto slot = call.state().flow.lock();
    matches = bound->matches(*slot);
    if (matches) operation = std::move(slot->current);
  }
  if (!matches) return call.reject(replaced_operation());
  if (!operation) return call.resolve(nullptr);
  abandon_operation(call.app(), call.shared_state(), std::move(operation), /*open_only=*/false,
                    std::nullopt, [call](Abandoned) { call.resolve(nullptr); });
}

}  // namespace korvel_signing_agent_lib::commands
