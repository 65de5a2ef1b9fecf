#pragma once

// The agent's client of the signing service's request API. One client serves one signing
// request: its base URL is the service's origin, "/api/signing-agent/requests/" and the request
// token. It offers the four calls of the API, turns every failure into an Error and checks that
// the agent is not older than the service requires.

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/launch/protocol.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/service/trust_anchors.hpp"
#include "korvel_sign_core/service/wire.hpp"
#include "korvel_sign_core/url/url.hpp"

namespace korvel_sign_core {

namespace http {
class Client;
}

// A version as three numbers, compared major first.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  friend auto operator<=>(const Version&, const Version&) = default;
};

// Reads "1.2.3"-like texts leniently: leading "v"s dropped, each of the first three "."-separated
// parts read as its leading decimal digits (0 when there are none or they overflow), missing
// parts 0.
Version parse_version(std::string_view text);

// The reason code and the message of a failed call whose body does not supply them.
std::string default_reason(std::uint16_t status);
std::string default_message(std::uint16_t status);

// Opens the HTTPS layer (libcurl and its TLS, which are opened at their first use) ahead of a
// client's first call, so that a link's first exchange does not wait for it. Takes the time that
// opening takes (about 10 ms); any thread.
void prepare_https();

// Time limits of every call of a KorvelClient. Only tests shorten them.
struct KorvelClientTimeouts {
  std::chrono::milliseconds connect{10'000};  // establishing the connection
  std::chrono::milliseconds total{120'000};   // from the start until the body has been read
};

class KorvelClient {
 public:
  using Timeouts = KorvelClientTimeouts;

  // Builds the client of the launch request's origin and token. Opens no connection; fails only
  // when the HTTP client cannot be set up. Its connections trust `anchors` (a set of the
  // client's own when null).
  static Result<KorvelClient> create(const protocol::LaunchRequest& launch, Timeouts timeouts = {},
                                     std::shared_ptr<TrustAnchors> anchors = nullptr);

  // The base URL: origin + "/api/signing-agent/requests/" + the form-urlencoded token.
  const url::Url& base() const noexcept { return base_; }
  // The base URL, or with a non-empty suffix the base URL with "/" and the suffix appended to
  // its path.
  url::Url url(std::string_view suffix) const;

  // The four calls. Each blocks the calling thread until the answer has been read (or a time
  // limit elapsed); calls of one client share its connections. They log nothing.
  Result<RequestInfo> get_request() const;
  Result<PreparedSignature> post_certificate(const CertificateChoice& choice) const;
  Result<CompletedSignature> post_signature(const SignatureSubmission& submission) const;
  Result<void> cancel(std::string_view reason) const;

  // Closes the connections the calls have kept open (once no copy of this client shares them);
  // a later call opens a new one. Kept as they are when a client without them cannot be built.
  void close_connections();

  // The Server error of an answer whose status is outside 200..299: the body's "reason" and
  // "error" when it is a ServerError carrying them, the defaults of the status otherwise.
  static Error error_from_response(std::uint16_t status, std::string_view body);

  // "Korvel-Signing-Agent/{version} ({os}; {arch})", sent with every request.
  static std::string user_agent();
  // The agent's own version, as in the User-Agent.
  static std::string_view agent_version() noexcept;

 private:
  KorvelClient(url::Url base, std::shared_ptr<const http::Client> http)
      : base_(std::move(base)), http_(std::move(http)) {}

  url::Url base_;
  std::shared_ptr<const http::Client> http_;
};

}  // namespace korvel_sign_core
