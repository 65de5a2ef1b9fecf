#include "korvel_signing_agent_lib/commands/signing_commands.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "commands/json_helpers.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/provider.hpp"

namespace korvel_signing_agent_lib::commands {

namespace log = korvel_sign_core::log;
using korvel_sign_core::BlockingPool;
using korvel_sign_core::CertificateRef;
using korvel_sign_core::Error;
using korvel_sign_core::FlowState;
using korvel_sign_core::Result;
using korvel_sign_core::SecretString;
using korvel_sign_core::SigningFlow;

namespace {

CommandError replaced_operation() {
  return CommandError::from(Error::invalid_state("a operação foi substituída por outra"));
}

// Marks the open operation as in an exchange with its service for as long as it lives (when
// the service still waits for it).
class ExchangeMark {
 public:
  ExchangeMark(AppState& state, const SigningFlow& flow) : state_(state) {
    if (still_open(flow.state().kind())) *state_.exchanging.lock() = flow.launch();
  }
  ExchangeMark(const ExchangeMark&) = delete;
  ExchangeMark& operator=(const ExchangeMark&) = delete;
  ~ExchangeMark() { state_.exchanging.lock()->reset(); }

 private:
  AppState& state_;
};

// Where a flow command's work runs: the exchanges with the service on the network pool, the
// signature (token work, then its delivery) on the blocking pool.
enum class Pool { Network, Token };

// Runs `work` on the open flow's slot once the command's turn has come, with the slot held (see
// with_slot): when the slot no longer holds the operation the command was sent for, the command
// answers invalid_state and touches nothing.
void with_flow(const Call& call, const Binding& bound, Pool where,
               std::function<void(FlowSlot& slot)> work) {
  AppHandle& app = call.app();
  auto& pool = where == Pool::Network ? app.network() : app.blocking();
  with_slot(call.shared_state(), pool, [call, bound, work = std::move(work)](FlowSlot& slot) {
    if (!bound.matches(slot)) return call.reject(replaced_operation());
    work(slot);
  });
}

// Runs each job at once on the calling thread: the flow's signing job, whose caller already runs
// on the blocking pool.
class ThisThread final : public BlockingPool {
 public:
  void submit(std::function<void()> job) override { job(); }
};

CommandError no_open_operation() {
  return CommandError::from(Error::invalid_state("nenhuma operação aberta"));
}

// The member `key` of a JSON object, when the value is an object and the member a string.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool still_open(FlowState::Kind kind) {
  return kind == FlowState::Kind::Created || kind == FlowState::Kind::Fetched ||
         kind == FlowState::Kind::Prepared;
}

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

bool same_request(const SigningFlow& a, const SigningFlow& b) {
  return a.launch().origin.href() == b.launch().origin.href() &&
         a.launch().request == b.launch().request;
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
  // The new flow is built and judged before the slot is waited for: a refused link is answered
  // at once and leaves an open flow alone.
  auto created = SigningFlow::from_url(*url, state.config.origin_policy(state.dev), state.provider,
                                       state.trust_anchors);
  if (!created) {
    call.reject(CommandError::from(std::move(created).error()));
    return;
  }
  state.operations.accept(number);
  auto fresh = std::make_shared<SigningFlow>(std::move(created).value());
  // Bound to nothing: a link acts on whatever the slot holds, unless a later link got there
  // first.
  with_slot(call.shared_state(), call.app().network(), [call, fresh, number](FlowSlot& slot) {
    if (number < slot.latest_link) return call.reject(replaced_operation());
    slot.latest_link = number;
    if (slot.flow && still_open(slot.flow->state().kind())) {
      // The same link again (a double click, a browser that asks twice): the operation on
      // screen goes on untouched.
      // Its origin is judged afresh, as for any link.
      if (same_request(*slot.flow, *fresh)) {
        return call.resolve(OpenedRequest::from(*fresh, slot.operation).to_json());
      }
      log::warn(kLogTarget, "operação anterior substituída; cancelando no servidor");
      cancel_in_background(call.app(), call.state(), std::move(*slot.flow),
                           Clock::now() + kCancelLimit);
    }
    slot.flow.reset();
    slot.flow.emplace(std::move(*fresh));
    slot.operation = number;
    call.resolve(OpenedRequest::from(*slot.flow, number).to_json());
  });
}

void fetch_request(const Call& call) {
  const auto bound = call.binding();
  if (!bound) return;
  with_flow(call, *bound, Pool::Network, [call](FlowSlot& slot) {
    if (!slot.flow) return call.reject(no_open_operation());
    auto info = [&] {
      ExchangeMark mark(call.state(), *slot.flow);
      return slot.flow->fetch();
    }();
    if (!info) return call.reject(CommandError::from(std::move(info).error()));
    call.resolve(korvel_sign_core::request_info_to_json(info.value()));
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
        with_flow(call, bound, Pool::Network, [call, chosen](FlowSlot& slot) {
          if (!slot.flow) return call.reject(no_open_operation());
          auto prepared = [&] {
            ExchangeMark mark(call.state(), *slot.flow);
            return slot.flow->choose_certificate(std::move(*chosen));
          }();
          if (!prepared) return call.reject(CommandError::from(std::move(prepared).error()));
          call.resolve(PreparedView::from(prepared.value().get()).to_json());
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
  with_flow(call, *bound, Pool::Token, [call, pin](FlowSlot& slot) mutable {
    if (!slot.flow) {
      pin->clear();
      return call.reject(no_open_operation());
    }
    ThisThread here;
    auto completed = slot.flow->sign_and_complete(std::move(pin), here);
    if (!completed) return call.reject(CommandError::from(std::move(completed).error()));
    log::info(kLogTarget, "assinatura concluída pela interface",
              {{"status", completed.value().status}});
    call.resolve(completed_signature_to_json(completed.value()));
  });
}

void cancel(const Call& call) {
  const auto bound = call.binding();
  if (!bound) return;
  // The operation leaves the slot and the command answers; the service is told in the
  // background, within the same bound as when the window closes, so that nothing the page does
  // next waits for a service that is slow or gone.
  with_flow(call, *bound, Pool::Network, [call](FlowSlot& slot) {
    if (slot.flow) {
      auto flow = std::move(*slot.flow);
      slot.flow.reset();
      cancel_in_background(call.app(), call.state(), std::move(flow), Clock::now() + kCancelLimit);
    }
    call.resolve(nullptr);
  });
}

}  // namespace korvel_signing_agent_lib::commands
