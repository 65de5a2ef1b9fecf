#pragma once

// The HTTP(S) client under the signing service client, on libcurl: fixed settings, TLS verified
// against the system's trust anchors (a set shared by clients, or one of the client's own), and one
// connection pool shared by every request of one client (and its copies). A POST always goes out on
// a connection of its own, so that it is sent at most once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/service/trust_anchors.hpp"

namespace korvel_sign_core::http {

struct Timeouts {
  std::chrono::milliseconds connect{10'000};  // establishing the connection
  std::chrono::milliseconds total{120'000};   // from the start until the body has been read
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
  // The libcurl result code when the transfer failed after the status and headers had arrived
  // (while the body was being read); the body is then incomplete.
  std::optional<int> body_failure;
};

// The Error of a client that cannot be built (libcurl failing to set up a transfer).
Error build_failure();

class Client {
 public:
  // Builds the client; fails when libcurl or its TLS layer cannot be set up. Its connections
  // trust `anchors` (a set of its own when null).
  static Result<Client> create(std::string user_agent, Timeouts timeouts,
                               std::shared_ptr<TrustAnchors> anchors = nullptr);

  // Fails, as a client that cannot be built, when libcurl would refuse the address even though
  // the URL Standard accepts it (a host such as "a!b").
  static Result<void> check_url(const std::string& url);

  // Failures before the answer's status and headers have arrived become the Error of the HTTP
  // client failure conversion.
  Result<Response> get(const std::string& url) const;
  Result<Response> post_json(const std::string& url, std::string_view body) const;

  // A client with this one's settings and trust anchors and no connection of its own yet. This
  // one's connections close when its last copy goes.
  Result<Client> without_connections() const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  Result<Response> perform(const std::string& url, const std::string_view* post_body) const;

  std::shared_ptr<const Shared> shared_;
};

}  // namespace korvel_sign_core::http
