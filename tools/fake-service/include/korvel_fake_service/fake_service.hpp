#pragma once

// A fake of the signing service for tests: an HTTP/1.1 server on 127.0.0.1 (plain or HTTPS with
// a throw-away CA), on an ephemeral port, serving on threads of its own. It plays the request
// API for the requests a test adds (fetch, certificate, signature with a real RSA check,
// cancel), answers with whatever a test scripts instead, and records every request it receives.
// Failures to start throw std::runtime_error (test code only).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_fake_service/test_certs.hpp"

namespace korvel_fake_service {

using Headers = std::vector<std::pair<std::string, std::string>>;
class HttpServer;

// A scripted answer.
struct Answer {
  int status = 200;
  Headers headers;  // sent as given; Content-Length is added unless given here
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  std::optional<std::string> raw;      // send these bytes instead of a response, then close
  bool silent = false;  // send nothing more (after `raw`, if any); the connection stays open
                        // until stop()
  bool close = false;   // close the connection after answering

  static Answer json(int status, std::string body);
  static Answer redirect(int status, std::string location);
  static Answer silence();
  static Answer raw_bytes(std::string bytes);
};

struct RecordedRequest {
  std::size_t connection = 0;  // which accepted connection it came on, counted from 1
  std::string method;
  std::string target;  // as sent: path and query
  std::string version;
  Headers headers;  // in the order received
  std::string body;

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// One signing request that the service serves under "/api/signing-agent/requests/{token}".
struct SigningRequest {
  std::string token;                     // as in the launch link (decoded)
  nlohmann::json info = nullptr;         // the answer to the fetch; a minimal one when null
  std::string algorithm = "RSA_SHA256";  // the answer's "signature_algorithm"
  Bytes bytes_to_sign{};                 // 64 random bytes when empty
  nlohmann::json signer = nlohmann::json::object({{"name", "Titular de Teste"}});
  nlohmann::json policy = nlohmann::json::object({{"id", "AD-RB"}});
};

// What the service saw of one signing request.
struct Outcome {
  std::size_t fetches = 0;
  std::optional<std::string> certificate_pem;  // the posted certificate
  std::vector<std::string> chain;
  Bytes bytes_to_sign;
  std::optional<bool> signature_valid;  // set when a signature arrived
  std::vector<std::string> cancel_reasons;
};

class FakeService {
 public:
  enum class Transport { Http, Https };

  explicit FakeService(Transport transport = Transport::Http);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const noexcept;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string origin() const;
  // HTTPS: the CA that issued the server certificate, as PEM text and as a file (removed when
  // the service goes). Empty for plain HTTP.
  const std::string& ca_pem() const noexcept;
  const std::string& ca_file() const noexcept;

  // Answers the next request, whatever it is, with `answer` (answers queue up in order).
  void script(Answer answer);
  // Answers the next request with this method and target with `answer`.
  void script(std::string method, std::string target, Answer answer);

  // Serves a signing request (the API paths under its token).
  void add_request(SigningRequest request);
  std::optional<Outcome> outcome(const std::string& token) const;

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Connections not closed yet (by either side).
  std::size_t open_connections() const;

  // Stops serving: open connections are closed, silent ones included. Idempotent.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace korvel_fake_service
