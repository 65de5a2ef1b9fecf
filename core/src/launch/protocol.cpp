/*
 * Turns a launch link into a LaunchRequest and decides whether its origin may be used.
 * parse_launch_url checks the scheme, the action and the token, and stores the origin in the form
 * that normalize_origin gives it. OriginPolicy::evaluate normalises again and compares the text
 * with its allowed list, so the entries there must be written in that same form.
 */
#include "korvel_sign_core/launch/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::protocol {
namespace {

constexpr std::string_view kScheme = "korvel-sign";
constexpr std::string_view kAction = "sign";
constexpr std::size_t kMaxRequestLength = 2048;

char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Accepts the base64url alphabet plus '.' and '='; '+', '/' and '%' are refused.
bool is_token_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '=';
}

Error invalid(std::string message) {
  return Error::invalid_launch_url(std::move(message));
}

}  // namespace

Result<std::string> normalize_origin(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return invalid(fmt::format("origem inválida: {}", parsed.error()));
  const url::Url& u = *parsed;

  const auto host = u.host();
  if (!host || host->empty()) return invalid("origem sem host");
  if (!u.username().empty() || !u.password().empty()) return invalid("origem com credenciais");
  if (u.query() || u.fragment() || !(u.path().empty() || u.path() == "/")) {
    return invalid("origem deve ser só esquema://host[:porta]");
  }

  std::string out = fmt::format("{}://", u.scheme());
  // Only ASCII letters are folded: host LOCALHOST with port 8443 ends as localhost:8443. A lone
  // slash as path was accepted above and is dropped here.
  std::transform(host->begin(), host->end(), std::back_inserter(out), ascii_lower);
  if (const auto port = u.port()) out += fmt::format(":{}", *port);
  return out;
}

Result<LaunchRequest> parse_launch_url(std::string_view text) {
  auto parsed = url::Url::parse(utf8::trim_white_space(text));
  if (!parsed) return invalid(std::move(parsed).error());
  const url::Url& link = *parsed;

  if (link.scheme() != kScheme) {
    return invalid(fmt::format("esquema esperado {}, recebido {}", kScheme, link.scheme()));
  }

  std::string_view action;
  // With two slashes after the scheme the word sign parses as the host; with one or none it is
  // part of the path.
  if (const auto host = link.host(); host && !host->empty()) {
    action = *host;
  } else {
    action = link.path();
    // find_first_not_of gives npos for an empty or all-slash path; min() turns that into the full
    // size, since removing more than the view holds is undefined.
    action.remove_prefix(std::min(action.find_first_not_of('/'), action.size()));
  }
  if (action != kAction) return invalid(fmt::format("ação desconhecida: {}", action));

  std::optional<std::string> origin;
  std::optional<std::string> request;
  // A repeated parameter overwrites the earlier one, so the last counts; unknown names are
  // skipped.
  for (auto& [name, value] : url::form_urlencoded_parse(link.query().value_or(""))) {
    if (name == "origin") {
      origin = std::move(value);
    } else if (name == "request") {
      request = std::move(value);
    }
  }

  if (!origin) return invalid("falta o parâmetro origin");
  auto normalised = normalize_origin(*origin);
  if (!normalised) return std::move(normalised).error();
  auto origin_url = url::Url::parse(*normalised);
  if (!origin_url) return invalid("normalizado é URL");

  if (!request) return invalid("falta o parâmetro request");
  // The limit is inclusive: 2048 bytes pass, 2049 do not.
  if (request->empty() || request->size() > kMaxRequestLength) {
    return invalid("token vazio ou grande demais");
  }
  if (!std::all_of(request->begin(), request->end(), is_token_byte)) {
    return invalid("token com caracteres inválidos");
  }
  return LaunchRequest{std::move(origin_url).value(), std::move(*request)};
}

Result<bool> OriginPolicy::evaluate(const url::Url& origin) const {
  auto normalised = normalize_origin(origin.href());
  if (!normalised) return std::move(normalised).error();

  const auto host = origin.host();
  // The match is exact and expects lower case, which an origin from parse_launch_url already has.
  const bool local = host && (*host == "localhost" || *host == "127.0.0.1");
  const std::string_view scheme = origin.scheme();
  if (scheme == "http") {
    if (!(allow_insecure_localhost && local)) {
      return Error::origin_not_allowed(fmt::format("{} não usa HTTPS", *normalised));
    }
  } else if (scheme != "https") {
    return Error::origin_not_allowed(fmt::format("esquema {} não é permitido", scheme));
  }
  // True means unknown, not refused: the origin passed the scheme rules but is not in the list.
  return std::find(allowed.begin(), allowed.end(), *normalised) == allowed.end();
}

}  // namespace korvel_sign_core::protocol
