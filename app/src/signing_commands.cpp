#include "korvel_signing_agent_lib/signing_commands.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "json_helpers.hpp"
#include "korvel_sign_core/config.hpp"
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

using FlowSlot = std::optional<SigningFlow>;
using FlowGuard = AsyncMutex<FlowSlot>::Guard;

// The flow slot, held by one job: the guard goes before the state that holds its mutex.
struct HeldFlow {
  std::shared_ptr<AppState> state;
  FlowGuard guard;
};

// Runs `work` on the open flow's slot: the command is parked until the slot is free, then `work`
// runs as a job on the blocking pool and the slot is released when it returns (or when the pool
// drops the job unrun, which also releases the call unanswered).
void with_flow(const Call& call, std::function<void(FlowSlot& slot)> work) {
  AppHandle& app = call.app();
  call.state().flow.lock(
      [&app, state = call.shared_state(), work = std::move(work)](FlowGuard guard) mutable {
        auto held = std::make_shared<HeldFlow>(HeldFlow{std::move(state), std::move(guard)});
        app.blocking().submit([held = std::move(held), work = std::move(work)]() mutable {
          auto hold = std::move(held);
          work(*hold->guard);
          hold->guard.unlock();
        });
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

OpenedRequest OpenedRequest::from(const SigningFlow& flow) {
  std::string origin = flow.launch().origin.href();
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  return OpenedRequest{std::move(origin), !flow.origin_unknown()};
}

nlohmann::ordered_json OpenedRequest::to_json() const {
  nlohmann::ordered_json out;
  out["origin"] = origin;
  out["origin_known"] = origin_known;
  return out;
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
  const AppState& state = call.state();
  // The new flow is built and judged before the slot is waited for: a refused link is answered
  // at once and leaves an open flow alone.
  auto created = SigningFlow::from_url(*url, state.config.origin_policy(state.dev), state.provider,
                                       state.trust_anchors);
  if (!created) {
    call.reject(CommandError::from(std::move(created).error()));
    return;
  }
  const OpenedRequest opened = OpenedRequest::from(created.value());
  auto fresh = std::make_shared<SigningFlow>(std::move(created).value());
  with_flow(call, [call, fresh, opened](FlowSlot& slot) {
    if (slot && still_open(slot->state().kind())) {
      log::warn(kLogTarget, "operação anterior substituída; cancelando no servidor");
      (void)slot->cancel();
    }
    slot.reset();
    slot.emplace(std::move(*fresh));
    call.resolve(opened.to_json());
  });
}

void fetch_request(const Call& call) {
  with_flow(call, [call](FlowSlot& slot) {
    if (!slot) return call.reject(no_open_operation());
    auto info = slot->fetch();
    if (!info) return call.reject(CommandError::from(std::move(info).error()));
    call.resolve(korvel_sign_core::request_info_to_json(info.value()));
  });
}

void choose_certificate(const Call& call) {
  auto id = call.arg("certId");
  if (!id) return;
  // The listing runs before the slot is waited for, and without holding it.
  std::shared_ptr<const korvel_sign_core::SigningProvider> provider = call.state().provider;
  using Listing = Result<std::vector<CertificateRef>>;
  call.after_blocking<Listing>(
      [provider = std::move(provider)]() mutable {
        auto listed = provider->list_certificates();
        provider.reset();
        return listed;
      },
      [call, id = std::move(*id)](JobOutcome<Listing> outcome) {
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
        with_flow(call, [call, chosen](FlowSlot& slot) {
          if (!slot) return call.reject(no_open_operation());
          auto prepared = slot->choose_certificate(std::move(*chosen));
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
  with_flow(call, [call, pin](FlowSlot& slot) mutable {
    if (!slot) {
      pin->clear();
      return call.reject(no_open_operation());
    }
    ThisThread here;
    auto completed = slot->sign_and_complete(std::move(pin), here);
    if (!completed) return call.reject(CommandError::from(std::move(completed).error()));
    log::info(kLogTarget, "assinatura concluída pela interface",
              {{"status", completed.value().status}});
    call.resolve(completed_signature_to_json(completed.value()));
  });
}

void cancel(const Call& call) {
  with_flow(call, [call](FlowSlot& slot) {
    if (slot) {
      (void)slot->cancel();
      slot.reset();
    }
    call.resolve(nullptr);
  });
}

}  // namespace korvel_signing_agent_lib::commands
