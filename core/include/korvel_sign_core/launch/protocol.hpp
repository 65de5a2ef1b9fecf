#pragma once

// Launch links of the "korvel-sign" scheme, the canonical form of web origins, and the origin
// policy that decides which origins a signing operation may talk to.

#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/url/url.hpp"

namespace korvel_sign_core::protocol {

// A validated launch link: the signing service's origin and the one-time request token.
struct LaunchRequest {
  // The normalised origin parsed as a URL; its text is the normalised origin followed by "/".
  url::Url origin;
  // 1 to 2048 characters, each an ASCII letter or digit, "-", ".", "_" or "=".
  std::string request;
};

// Reduces a web origin to "scheme://host[:port]": lower-case scheme and host, no default port,
// no trailing "/". Fails (InvalidLaunchUrl) on anything that is not a bare origin. The input is
// not trimmed.
Result<std::string> normalize_origin(std::string_view text);

// Validates a launch link "korvel-sign://sign?origin=...&request=..." (surrounding white space
// ignored). Fails with InvalidLaunchUrl.
Result<LaunchRequest> parse_launch_url(std::string_view text);

// Which origins a launch link may name, and which of them the agent already knows.
struct OriginPolicy {
  // The known origins: the built-in one, then the configured ones, then the trusted ones.
  std::vector<std::string> allowed;
  // Plain HTTP is acceptable for the hosts "localhost" and "127.0.0.1".
  bool allow_insecure_localhost = false;

  // Refuses an origin whose scheme is not acceptable (OriginNotAllowed, or InvalidLaunchUrl when
  // the URL is not an origin); otherwise returns whether the origin is unknown (not in
  // `allowed`).
  Result<bool> evaluate(const url::Url& origin) const;
};

}  // namespace korvel_sign_core::protocol
