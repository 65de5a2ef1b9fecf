#pragma once

// One signing operation, from the launch link that started it to the signature the service
// registered, or to its cancellation or failure. The flow binds the parsed launch link, the
// service client of that one request, the signing provider and the operation's state.
//
// A flow has no lock of its own: its owner runs one operation at a time on it (the application
// keeps it behind its flow mutex). The operations block the calling thread for their network
// exchanges and, in sign_and_complete, for the token's signature: the caller runs them where
// blocking is allowed (the application's pools).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korvel_sign_core/blocking.hpp"
#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/launch/protocol.hpp"
#include "korvel_sign_core/provider.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/secret.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"
#include "korvel_sign_core/service/wire.hpp"

namespace korvel_sign_core {

// Where a signing operation stands, with the data of that stage.
class FlowState {
 public:
  struct Created {};
  struct Fetched {
    RequestInfo request;  // of the last successful fetch
  };
  struct Prepared {
    RequestInfo request;
    PreparedSignature prepared;  // as the service sent it
    CertificateRef certificate;  // the chosen one
  };
  struct Completed {
    CompletedSignature completed;  // as the service returned it
  };
  struct Cancelled {};
  struct Failed {
    std::string message;  // display form of the error that ended the operation
  };

  // The index of each kind in the variant.
  enum class Kind { Created, Fetched, Prepared, Completed, Cancelled, Failed };
  using Variant = std::variant<Created, Fetched, Prepared, Completed, Cancelled, Failed>;

  FlowState() = default;
  template <class S>
  requires std::is_constructible_v<Variant, S&&> FlowState(S&& state)
      : state_(std::forward<S>(state)) {}

  Kind kind() const noexcept { return static_cast<Kind>(state_.index()); }
  // "created", "fetched", "prepared", "completed", "cancelled" or "failed".
  std::string_view name() const noexcept { return name(kind()); }
  static std::string_view name(Kind kind) noexcept;

  // The data of the current kind, or null when the flow is in another one.
  template <class S>
  const S* get_if() const noexcept {
    return std::get_if<S>(&state_);
  }
  const Variant& value() const noexcept { return state_; }

 private:
  Variant state_;
};

class SigningFlow {
 public:
  // Parses the launch link, judges its origin with the policy and builds the service client.
  // The flow takes over `provider`. On failure the error of the failing step comes back
  // unchanged and nothing is sent or logged. Does no network traffic. The client's connections
  // trust `anchors` (a set of the flow's own when null).
  static Result<SigningFlow> from_url(std::string_view link, const protocol::OriginPolicy& policy,
                                      std::shared_ptr<const SigningProvider> provider,
                                      std::shared_ptr<TrustAnchors> anchors = nullptr);

  SigningFlow(SigningFlow&&) noexcept = default;
  SigningFlow& operator=(SigningFlow&&) noexcept = default;
  SigningFlow(const SigningFlow&) = delete;
  SigningFlow& operator=(const SigningFlow&) = delete;
  ~SigningFlow() = default;

  // Fetches the request, in whatever state the flow is. On success the flow is "fetched" with a
  // copy of the answer; on failure it keeps its state and the error comes back unchanged.
  Result<RequestInfo> fetch();

  // Hands the chosen certificate and its chain to the service. Only from "fetched"; a failure
  // after that check ends the operation ("failed", the service told). The reference points into
  // the flow's state and stays valid until the flow's next operation.
  Result<std::reference_wrapper<const PreparedSignature>> choose_certificate(
      CertificateRef certificate);

  // Signs the prepared bytes on the token with `pin`, on the calling thread, and delivers the
  // signature. Only from "prepared". A wrong PIN, or a signing job that yields no result (it
  // threw), keeps "prepared" so the caller may try again. The flow takes the PIN over: it wipes
  // the holder's text exactly once, on every path, when the signing job ends (or at once when it
  // refuses to start), whoever else still holds it, and keeps no reference to it afterwards.
  Result<CompletedSignature> sign_and_complete(std::shared_ptr<SecretString> pin);

  // Ends the operation on the user's behalf: tells the service ("user_cancelled") unless the
  // flow is "completed" or "cancelled", then becomes "cancelled". Always succeeds; a failed
  // cancellation request is only logged.
  Result<void> cancel();

  // Gives the flow's later calls to the service these time limits instead of the usual ones:
  // for a last call that cannot wait as long (the cancellation of an operation abandoned as the
  // program ends). The flow keeps its client when a new one cannot be built.
  void limit_time(KorvelClient::Timeouts timeouts);

  // Closes the connections to the service that the flow's calls have kept open; a later call
  // opens a new one. For a flow that has ended, so that they do not stay open until it goes.
  void close_connections() { client_.close_connections(); }

  // Marks the flow "failed" with the error's message, then tells the service with the error's
  // code as the reason. A failed cancellation request is only logged. The caller then returns
  // `error` itself.
  void fail_and_cancel(const Error& error);

  const protocol::LaunchRequest& launch() const noexcept { return launch_; }
  const FlowState& state() const noexcept { return state_; }
  // True when the launch origin is not in the policy's allowed list.
  bool origin_unknown() const noexcept { return origin_unknown_; }

 private:
  SigningFlow(protocol::LaunchRequest launch, KorvelClient client,
              std::shared_ptr<const SigningProvider> provider, bool origin_unknown,
              std::shared_ptr<TrustAnchors> anchors);

  protocol::LaunchRequest launch_;
  KorvelClient client_;
  std::shared_ptr<TrustAnchors> anchors_;
  FlowState state_;
  std::shared_ptr<const SigningProvider> provider_;
  bool origin_unknown_ = false;
};

}  // namespace korvel_sign_core
