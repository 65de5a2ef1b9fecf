/*
 * Takes one signing operation from a launch link to a completed signature, talking to the server
 * through client_ and to the token through provider_. The calls run in the order from_url, fetch,
 * choose_certificate, sign_and_complete. state_ records how far the operation got and holds what
 * the next step needs, and the last two calls refuse to run unless the state they build on is
 * there. A wrong PIN leaves the state as it was, so signing can be tried again, while a rejected
 * certificate ends the flow as Failed.
 */
#include "korvel_sign_core/flow.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "korvel_base/scope_exit.hpp"
#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/x509.hpp"

namespace korvel_sign_core {
namespace {

constexpr std::string_view kTarget = "korvel_sign_core::flow";
constexpr std::string_view kAlgorithm = "RSA_SHA256";
constexpr std::string_view kUserCancelled = "user_cancelled";

// Everything the signing job works on, owned by the job alone: its provider reference, its
// copies of the certificate and of the bytes, and the PIN. Released (the PIN wiped first) as
// soon as the provider has answered or thrown.
class SignJob {
 public:
  SignJob(std::shared_ptr<const SigningProvider> provider, CertificateRef certificate, Bytes data,
          std::shared_ptr<SecretString> pin)
      : provider_(std::move(provider)),
        certificate_(std::move(certificate)),
        data_(std::move(data)),
        pin_(std::move(pin)) {}
  ~SignJob() { release(); }
  SignJob(const SignJob&) = delete;
  SignJob& operator=(const SignJob&) = delete;

  // Good for one call only: afterwards provider_ and pin_ are null, and a second call would
  // dereference them.
  Result<Bytes> run() {
    // The guard fires after the return value has been built, so sign() still sees the members, and
    // it also fires when sign() throws.
    const korvel_base::ScopeExit released{[this] { release(); }};
    return provider_->sign(certificate_, *pin_, data_);
  }

 private:
  void release() noexcept {
    if (pin_) {
      // pin_ is shared with the caller, so dropping the pointer alone could leave the text alive
      // elsewhere; the clearing has to come first.
      pin_->clear();
      pin_.reset();
    }
    provider_.reset();
    certificate_ = CertificateRef{};
    data_ = Bytes{};
  }

  std::shared_ptr<const SigningProvider> provider_;
  CertificateRef certificate_;
  Bytes data_;
  std::shared_ptr<SecretString> pin_;
};

// Runs the signing job on the calling thread. The error says why it yielded no result: it threw.
Result<Result<Bytes>, std::string> run_caught(SignJob& job) {
  try {
    // Two layers come back: the outer result is an error only when the job threw, while an error
    // that the provider returned, such as a wrong PIN, arrives inside a successful outer result.
    return job.run();
  } catch (const std::exception& e) {
    return unexpected(std::string("task panicked: ") + e.what());
  } catch (...) {
    return unexpected(std::string("task panicked"));
  }
}

}  // namespace

std::string_view FlowState::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Created:
      return "created";
    case Kind::Fetched:
      return "fetched";
    case Kind::Prepared:
      return "prepared";
    case Kind::Completed:
      return "completed";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Failed:
      return "failed";
  }
  return "";
}

SigningFlow::SigningFlow(protocol::LaunchRequest launch, KorvelClient client,
                         std::shared_ptr<const SigningProvider> provider, bool origin_unknown,
                         std::shared_ptr<TrustAnchors> anchors)
    : launch_(std::move(launch)),
      client_(std::move(client)),
      anchors_(std::move(anchors)),
      state_(FlowState::Created{}),
      provider_(std::move(provider)),
      origin_unknown_(origin_unknown) {}

Result<SigningFlow> SigningFlow::from_url(std::string_view link,
                                          const protocol::OriginPolicy& policy,
                                          std::shared_ptr<const SigningProvider> provider,
                                          std::shared_ptr<TrustAnchors> anchors) {
  auto launch = protocol::parse_launch_url(link);
  if (!launch) return std::move(launch).error();
  // The policy fails for a forbidden origin, such as plain http to a remote host, and yields true
  // for one that is permitted but not in its list. That flag travels with the flow instead of
  // stopping it.
  auto unknown = policy.evaluate(launch->origin);
  if (!unknown) return std::move(unknown).error();
  // The client and the flow share one set of anchors, because limit_time builds a new client from
  // it later.
  if (!anchors) anchors = std::make_shared<TrustAnchors>();
  auto client = KorvelClient::create(*launch, {}, anchors);
  if (!client) return std::move(client).error();
  return SigningFlow(std::move(launch).value(), std::move(client).value(), std::move(provider),
                     *unknown, std::move(anchors));
}

Result<RequestInfo> SigningFlow::fetch() {
  auto info = client_.get_request();
  if (!info) return info;
  log::info(kTarget, "operação carregada",
            {{"request", log::Display{info->request_id}},
             {"document", log::Display{info->document.name}}});
  state_ = FlowState::Fetched{*info};
  return info;
}

// The returned reference points into state_, so it holds only until the next state change or until
// the flow is moved or destroyed; copy what must last longer.
Result<std::reference_wrapper<const PreparedSignature>> SigningFlow::choose_certificate(
    CertificateRef certificate) {
  const auto* fetched = state_.get_if<FlowState::Fetched>();
  if (!fetched) {
    return Error::invalid_state(fmt::format("choose_certificate em {}", state_.name()));
  }
  RequestInfo request = fetched->request;

  CertificateChoice choice;
  choice.certificate = x509::to_pem(certificate.der);
  choice.chain.reserve(certificate.chain.size());
  for (const Bytes& issuer : certificate.chain) choice.chain.push_back(x509::to_pem(issuer));

  auto prepared = client_.post_certificate(choice);
  if (!prepared) {
    // Has to precede the move below, since it still reads the error's message and code.
    fail_and_cancel(prepared.error());
    return std::move(prepared).error();
  }
  // Checked before the Prepared state exists, so that bytes meant for another algorithm cannot
  // reach sign_and_complete.
  if (prepared->signature_algorithm != kAlgorithm) {
    Error error = Error::server("unsupported_algorithm",
                                fmt::format("o servidor pediu {}, mas o Agent só produz RSA_SHA256",
                                            prepared->signature_algorithm),
                                200);
    fail_and_cancel(error);
    return error;
  }
  log::info(kTarget, "bytes_to_sign recebidos", {{"bytes", prepared->bytes_to_sign.size()}});

  state_ =
      FlowState::Prepared{std::move(request), std::move(prepared).value(), std::move(certificate)};
  return std::cref(state_.get_if<FlowState::Prepared>()->prepared);
}

Result<CompletedSignature> SigningFlow::sign_and_complete(std::shared_ptr<SecretString> pin) {
  const auto* prepared = state_.get_if<FlowState::Prepared>();
  if (!prepared) {
    if (pin) pin->clear();
    pin.reset();
    return Error::invalid_state(fmt::format("sign_and_complete em {}", state_.name()));
  }
  // run() dereferences the pointer, so a null PIN is replaced by a default-constructed one.
  if (!pin) pin = std::make_shared<SecretString>();

  // The certificate and the bytes are copied, not moved, because Prepared must survive a wrong
  // PIN. The job wipes the PIN, which the caller shares, so each new try needs a fresh one.
  SignJob job(provider_, prepared->certificate, prepared->prepared.bytes_to_sign, std::move(pin));
  auto outcome = run_caught(job);

  if (!outcome) {
    return Error::pkcs11("sign", fmt::format("thread de assinatura falhou: {}", outcome.error()));
  }
  Result<Bytes>& signed_bytes = outcome.value();
  if (!signed_bytes) {
    Error error = std::move(signed_bytes).error();
    // A wrong PIN keeps Prepared and tells the server nothing. Another error from the provider,
    // such as PinLocked, moves the flow to Failed and sends a cancel.
    if (error.kind() != Error::Kind::PinIncorrect) fail_and_cancel(error);
    return error;
  }

  auto completed =
      client_.post_signature(SignatureSubmission::from_signature(signed_bytes.value()));
  if (!completed) {
    state_ = FlowState::Failed{completed.error().message()};
    return completed;
  }
  log::info(kTarget, "operação concluída", {{"status", completed->status}});
  state_ = FlowState::Completed{*completed};
  return completed;
}

Result<void> SigningFlow::cancel() {
  const auto kind = state_.kind();
  // Cancelling twice, or after completion, succeeds without a request to the server.
  if (kind == FlowState::Kind::Completed || kind == FlowState::Kind::Cancelled) return {};
  auto sent = client_.cancel(kUserCancelled);
  // A cancel that fails on the server is only logged; the flow still becomes Cancelled and the
  // caller sees success.
  if (!sent) {
    log::warn(kTarget, fmt::format("cancel no servidor falhou: {}", sent.error().message()));
  }
  state_ = FlowState::Cancelled{};
  return {};
}

// Replaces the client with one built from the same launch data and anchors; if that fails, the old
// client stays in use with its earlier timeouts.
void SigningFlow::limit_time(KorvelClient::Timeouts timeouts) {
  if (auto client = KorvelClient::create(launch_, timeouts, anchors_)) {
    client_ = std::move(client).value();
  }
}

void SigningFlow::fail_and_cancel(const Error& error) {
  // Set before the request goes out, so the flow is Failed whatever becomes of the cancel.
  state_ = FlowState::Failed{error.message()};
  auto sent = client_.cancel(error.code());
  if (!sent) {
    log::warn(kTarget,
              fmt::format("cancel após falha não chegou ao servidor: {}", sent.error().message()));
  }
}

}  // namespace korvel_sign_core
