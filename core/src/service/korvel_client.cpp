/*
 * Talks to the signing service about one request, whose address is fixed when the client is
 * created. `create` builds that address and the HTTP client, and each call adds at most one path
 * segment to it. The answers pass through `finish`, which returns either the decoded body of a 2xx
 * status or an `Error`. The calls share one `http_` client, and `close_connections` swaps it for a
 * fresh one.
 */
#include "korvel_sign_core/service/korvel_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <utility>

#include "korvel_base/curl.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "service/http.hpp"

namespace korvel_sign_core {
namespace {

// Ends in a slash because `create` appends the encoded request directly.
constexpr std::string_view kRequestsPath = "/api/signing-agent/requests/";

#if defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#elif defined(_WIN32)
constexpr std::string_view kOs = "windows";
#else
#error "unknown operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
#error "unknown processor architecture"
#endif

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The outcome of one call: the decoded answer of a 2xx status, or the call's Error.
template <class T, class Decode>
Result<T> finish(Result<http::Response> sent, Decode&& decode) {
  // No status arrived, so the HTTP client's error is passed on as it is.
  if (!sent) return std::move(sent).error();
  http::Response& response = *sent;
  // The status is judged before `body_failure`: a 404 whose body broke off is still reported as a
  // 404, not as a transfer error.
  if (!is_success(response.status)) {
    // A body that could not be read in full counts as empty.
    return KorvelClient::error_from_response(
        response.status, response.body_failure ? std::string_view() : response.body);
  }
  // Must come before decoding, since the body is incomplete here.
  if (response.body_failure) return Error::from_curl(*response.body_failure);
  auto decoded = decode(response.body);
  if (!decoded) return Error::from_body_decode(std::move(decoded).error());
  return std::move(decoded).value();
}

}  // namespace

// Accepts any text and does not fail: what cannot be read counts as 0. "v1.4.2-rc1" gives {1, 4,
// 2}, "2" gives {2, 0, 0}, "1.x" gives {1, 0, 0}, and anything after a third dot is ignored.
Version parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (auto& part : parts) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
    part = ec == std::errc() ? value : 0;  // no digits, or too large for 64 bits
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// Stands in for the reason when the service's answer carries none. Other 4xx statuses, such as
// 400, fall through to "unexpected".
std::string default_reason(std::uint16_t status) {
  if (status == 401 || status == 403 || status == 404) return "invalid_token";
  if (status == 410) return "request_expired";
  if (status >= 500) return "server_error";
  return "unexpected";
}

// Groups the statuses as `default_reason` does; a change to one grouping needs the same change in
// the other, or reason and message will disagree.
std::string default_message(std::uint16_t status) {
  if (status == 401 || status == 403 || status == 404)
    return "operação não encontrada ou token inválido";
  if (status == 410) return "operação expirada";
  if (status >= 500) return "erro interno do servidor";
  return fmt::format("resposta inesperada do servidor ({})", status);
}

std::string_view KorvelClient::agent_version() noexcept {
  return KORVEL_VERSION;
}

std::string KorvelClient::user_agent() {
  return fmt::format("Korvel-Signing-Agent/{} ({}; {})", agent_version(), kOs, kArch);
}

Result<KorvelClient> KorvelClient::create(const protocol::LaunchRequest& launch, Timeouts timeouts,
                                          std::shared_ptr<TrustAnchors> anchors) {
  auto http =
      http::Client::create(user_agent(), {timeouts.connect, timeouts.total}, std::move(anchors));
  if (!http) return std::move(http).error();

  const url::Url& origin = launch.origin;
  // The address is rebuilt from scheme, host and optional port, so nothing else of the origin is
  // carried over. Encoding the request keeps it a single path segment: "a/b" becomes "a%2Fb".
  std::string text = fmt::format("{}://{}", origin.scheme(), origin.host().value_or(""));
  if (origin.port()) text += fmt::format(":{}", *origin.port());
  text += kRequestsPath;
  text += url::form_urlencoded_encode(launch.request);
  auto base = url::Url::parse(text);
  // The parts come from a parsed origin and an encoded token, so this cannot fail; should it
  // ever, report a client that cannot be built rather than talk to a wrong address.
  if (!base) return http::build_failure();
  // A host that the URL Standard accepts but libcurl refuses ("a!b"): no call could go out, so
  // the client cannot be built. The calls' addresses only add path segments to this one.
  if (auto usable = http::Client::check_url(base->href()); !usable)
    return std::move(usable).error();
  return KorvelClient(std::move(base).value(),
                      std::make_shared<const http::Client>(std::move(http).value()));
}

url::Url KorvelClient::url(std::string_view suffix) const {
  if (suffix.empty()) return base_;
  auto joined = url::Url::parse(fmt::format("{}/{}", base_.href(), suffix));
  // Appending path text to a parsed http(s) URL without query or fragment always parses.
  return joined ? std::move(joined).value() : base_;
}

// The minimum version can only be checked after the answer has been decoded, and an agent below it
// gets the error in place of the request. Both versions are parsed into numbers, because as text
// "1.10" would sort before "1.9". An answer that names no minimum passes.
Result<RequestInfo> KorvelClient::get_request() const {
  auto info = finish<RequestInfo>(http_->get(base_.href()), decode_request_info);
  if (!info) return info;
  if (info->agent && info->agent->min_version) {
    const std::string& minimum = *info->agent->min_version;
    if (parse_version(agent_version()) < parse_version(minimum))
      return Error::agent_outdated(std::string(agent_version()), minimum);
  }
  return info;
}

// A failure does not prove that the service did nothing: the connection may break after the POST
// has been handled.
Result<PreparedSignature> KorvelClient::post_certificate(const CertificateChoice& choice) const {
  return finish<PreparedSignature>(http_->post_json(url("certificate").href(), encode(choice)),
                                   decode_prepared_signature);
}

Result<CompletedSignature> KorvelClient::post_signature(
    const SignatureSubmission& submission) const {
  return finish<CompletedSignature>(http_->post_json(url("signature").href(), encode(submission)),
                                    decode_completed_signature);
}

Result<void> KorvelClient::cancel(std::string_view reason) const {
  const CancelRequest body{std::string(reason)};
  // `finish` moves a decoded value out, so a bool stands in for an answer whose content is not
  // used. The body must still pass `check_json_text`, otherwise the call fails despite its 2xx
  // status.
  auto done = finish<bool>(http_->post_json(url("cancel").href(), encode(body)),
                           [](std::string_view text) -> Result<bool, std::string> {
                             auto checked = check_json_text(text);
                             if (!checked) return unexpected(std::move(checked).error());
                             return true;
                           });
  if (!done) return std::move(done).error();
  return {};
}

// The old connections close when the last holder of the old client lets go. If no fresh client can
// be built, the current one stays in use. `http_` is replaced without a lock, so no other call may
// run on this object meanwhile.
void KorvelClient::close_connections() {
  if (auto fresh = http_->without_connections()) {
    http_ = std::make_shared<const http::Client>(std::move(fresh).value());
  }
}

// The two fields are filled in independently: an answer with only `error` keeps that text and
// takes its reason from the status. A 410 whose body does not decode yields "request_expired" and
// the matching message.
Error KorvelClient::error_from_response(std::uint16_t status, std::string_view body) {
  std::optional<std::string> reason;
  std::optional<std::string> message;
  // A body that is not a ServerError counts as one without either key.
  if (auto decoded = decode_server_error(utf8::lossy(body))) {
    reason = std::move(decoded->reason);
    message = std::move(decoded->error);
  }
  return Error::server(reason ? std::move(*reason) : default_reason(status),
                       message ? std::move(*message) : default_message(status), status);
}

// Runs libcurl's process-wide setup. The result is dropped, so the caller is not told here whether
// it succeeded.
void prepare_https() {
  (void)korvel_base::curl::global_init();
}

}  // namespace korvel_sign_core
