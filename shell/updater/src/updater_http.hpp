#pragma once

// The self-updater's HTTPS GET: libcurl with the system trust store (OpenSSL's default verify
// paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), TLS 1.2 or later, HTTPS only (redirects
// included), the environment's proxies unless a proxy is given, and a limit on the body's size.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel_base/result.hpp"

namespace korvel_updater::detail {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpGet {
  std::string url;
  HeaderList headers;          // sent as given
  std::string default_accept;  // sent as "Accept" unless `headers` name one
  std::optional<std::string> proxy;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; unset: none
  std::size_t max_body = 0;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // left empty for a status outside 200-299
};

// The answer, or the reason there is none.
korvel_base::Result<HttpAnswer, std::string> http_get(const HttpGet& request);

}  // namespace korvel_updater::detail
