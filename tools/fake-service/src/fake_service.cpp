/*
 * Plays the signing API over an HttpServer whose handler runs State::handle for a request. The
 * handler records the request, then answers from the queue of scripted answers or, when none
 * matches, from serve_api, which looks the token up and updates its Outcome. Tests feed the queue
 * and the token map through script and add_request, and read copies back through outcome and
 * requests. One mutex guards these collections, because the server's threads and the test's thread
 * both reach them. A signature is accepted only after a certificate has been posted for the same
 * token.
 */
#include "korvel_fake_service/fake_service.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "http_server.hpp"

namespace korvel_fake_service {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "/api/signing-agent/requests/";

std::string base64(const Bytes& data) {
  // Four characters for each started group of three bytes: 64 bytes give 4 * (66 / 3) = 88.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
  // "=". "QQ==" decodes to 3 bytes and is cut to 1; without this the signature would have the
  // wrong length.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && len > 0; ++it) --len;
  out.resize(len);
  return out;
}

std::string sha256_hex(const Bytes& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one path segment.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // The bounds check needs both digits inside the text, so a cut-off or malformed escape falls
      // through and is kept literally. "%2B" gives 2 * 16 + 11 = 43, a plus sign that is not
      // turned into a blank.
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Answer error_answer(int status, std::string_view message, std::string_view reason) {
  return Answer::json(status, json{{"error", message}, {"reason", reason}}.dump());
}

// Parses without exceptions; malformed text and valid JSON that is not an object both give
// nullopt, which serve_api answers with 400.
std::optional<json> parse_object(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

Answer Answer::json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::redirect(int status, std::string location) {
  Answer a;
  a.status = status;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

Answer Answer::silence() {
  Answer a;
  a.silent = true;
  return a;
}

Answer Answer::raw_bytes(std::string bytes) {
  Answer a;
  a.raw = std::move(bytes);
  return a;
}

// Everything the request handler touches, kept apart from FakeService so that the server's
// callback can hold a plain pointer to it. The transport, TLS material and CA path are set before
// the server starts and not changed afterwards; the collections below the mutex change while it
// runs and need the lock.
struct FakeService::State {
  struct Scripted {
    std::optional<std::string> method;
    std::optional<std::string> target;
    Answer answer;
  };
  struct Served {
    SigningRequest request;
    Outcome outcome;
  };

  Transport transport;
  TlsMaterial tls;
  std::string ca_file;

  mutable std::mutex mutex;
  std::deque<Scripted> scripted;
  std::map<std::string, Served> served;  // by token
  std::vector<RecordedRequest> requests;

  Answer handle(const RecordedRequest& req);
  Answer serve_api(const RecordedRequest& req);
};

// Holds the lock for the whole decision, so concurrent requests are recorded and take scripted
// answers one at a time. Recording comes first, so scripted requests are listed too. A scripted
// answer bypasses serve_api and leaves the Outcome as it was: a scripted fetch does not raise the
// fetch count.
Answer FakeService::State::handle(const RecordedRequest& req) {
  std::lock_guard lock(mutex);
  requests.push_back(req);
  for (auto it = scripted.begin(); it != scripted.end(); ++it) {
    // An unset method or target matches anything. The earliest match wins, so an entry waiting for
    // another target is passed over and stays queued.
    if ((!it->method || *it->method == req.method) && (!it->target || *it->target == req.target)) {
      Answer answer = std::move(it->answer);
      scripted.erase(it);
      return answer;
    }
  }
  return serve_api(req);
}

// Must be called with the mutex held, as handle does; it changes the served entry in place. The
// mutex is not recursive, so the locking functions of FakeService must not be called from here.
Answer FakeService::State::serve_api(const RecordedRequest& req) {
  std::string_view target = req.target;
  if (target.substr(0, kPrefix.size()) != kPrefix) return Answer::json(404, "");
  target.remove_prefix(kPrefix.size());
  const std::size_t slash = target.find('/');
  // Splits at the slash before decoding, so an escaped slash stays in the token: "a%2Fb/cancel"
  // gives the token "a/b" and the action "cancel". Without a slash the whole rest is the token and
  // the action is empty.
  const std::string token = form_decode(target.substr(0, slash));
  const std::string_view action =
      slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  auto found = served.find(token);
  if (found == served.end()) return error_answer(404, "operação não encontrada", "invalid_token");
  SigningRequest& request = found->second.request;
  Outcome& outcome = found->second.outcome;

  if (req.method == "GET" && action.empty()) {
    ++outcome.fetches;
    return Answer::json(200, request.info.dump());
  }
  if (req.method != "POST") return error_answer(405, "método não permitido", "method_not_allowed");
  const auto body = parse_object(req.body);
  if (!body) return error_answer(400, "corpo inválido", "bad_request");

  if (action == "certificate") {
    const auto cert = body->find("certificate");
    const auto chain = body->find("chain");
    if (cert == body->end() || !cert->is_string() || chain == body->end() || !chain->is_array())
      return error_answer(400, "corpo inválido", "bad_request");
    outcome.certificate_pem = cert->get<std::string>();
    outcome.chain.clear();
    for (const auto& c : *chain) {
      if (!c.is_string()) return error_answer(400, "corpo inválido", "bad_request");
      outcome.chain.push_back(c.get<std::string>());
    }
    // Keeps the bytes handed out with the outcome; the signature step verifies against this copy,
    // and the test can read it.
    outcome.bytes_to_sign = request.bytes_to_sign;
    return Answer::json(200, json{{"bytes_to_sign", base64(outcome.bytes_to_sign)},
                                  {"bytes_to_sign_sha256", sha256_hex(outcome.bytes_to_sign)},
                                  {"signature_algorithm", request.algorithm},
                                  {"signer", request.signer},
                                  {"policy", request.policy}}
                                 .dump());
  }
  if (action == "signature") {
    if (!outcome.certificate_pem)
      return error_answer(409, "certificado ainda não escolhido", "invalid_state");
    const auto value = body->find("signature_value");
    if (value == body->end() || !value->is_string())
      return error_answer(400, "corpo inválido", "bad_request");
    const auto signature = unbase64(value->get<std::string>());
    // Text that is not base64 counts as a wrong signature, not as a bad request: the check stops
    // at the empty optional, false is recorded and the answer is 422. A later attempt overwrites
    // the result.
    outcome.signature_valid =
        signature && verify_rsa_sha256(*outcome.certificate_pem, outcome.bytes_to_sign, *signature);
    if (!*outcome.signature_valid)
      return error_answer(422, "a assinatura não confere com o certificado", "invalid_signature");
    return Answer::json(200, json{{"status", "signed"},
                                  {"signature",
                                   {{"sequence", 1},
                                    {"validation_status", "valid"},
                                    {"signer_name", common_name(*outcome.certificate_pem)}}}}
                                 .dump());
  }
  if (action == "cancel") {
    const auto reason = body->find("reason");
    if (reason == body->end() || !reason->is_string())
      return error_answer(400, "corpo inválido", "bad_request");
    // Reasons accumulate, so repeated cancels stay visible to the test. Cancelling does not close
    // the request: later calls for the token are still served.
    outcome.cancel_reasons.push_back(reason->get<std::string>());
    return Answer::json(200, json{{"status", "cancelled"}}.dump());
  }
  return Answer::json(404, "");
}

FakeService::FakeService(Transport transport) : state_(std::make_unique<State>()) {
  state_->transport = transport;
  if (transport == Transport::Https) {
    state_->tls = make_tls_material();
    // mkstemp replaces the X characters in place and creates the file, so path holds the real name
    // only after the call. The descriptor is closed and the file written by name.
    char path[] = "/tmp/korvel-fake-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("fake service: mkstemp");
    ::close(fd);
    state_->ca_file = path;
    std::ofstream(path, std::ios::binary) << state_->tls.ca_cert_pem;
  }
  State* state = state_.get();
  // Created last, since requests may arrive as soon as it exists and it is given a pointer to the
  // finished TLS material. The raw state pointer holds because state_ is declared before server_
  // and so is destroyed after it.
  server_ = std::make_unique<HttpServer>(
      [state](const RecordedRequest& req) { return state->handle(req); },
      transport == Transport::Https ? &state_->tls : nullptr);
}

FakeService::~FakeService() {
  // Stops serving before the CA file goes. The path is empty for plain HTTP, where there is
  // nothing to remove.
  stop();
  if (!state_->ca_file.empty()) std::filesystem::remove(state_->ca_file);
}

std::uint16_t FakeService::port() const noexcept {
  return server_->port();
}

std::string FakeService::origin() const {
  return std::string(state_->transport == Transport::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port());
}

const std::string& FakeService::ca_pem() const noexcept {
  return state_->tls.ca_cert_pem;
}
const std::string& FakeService::ca_file() const noexcept {
  return state_->ca_file;
}

void FakeService::script(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back({std::nullopt, std::nullopt, std::move(answer)});
}

void FakeService::script(std::string method, std::string target, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back({std::move(method), std::move(target), std::move(answer)});
}

// Missing parts are filled in before the lock is taken, so requests being handled wait only for
// the map update.
void FakeService::add_request(SigningRequest request) {
  if (request.info.is_null()) {
    request.info = json{{"request_id", "req-1"},
                        {"status", "pending"},
                        {"expires_at", "2030-01-01T00:00:00Z"},
                        {"document", {{"name", "contrato.pdf"}, {"version_number", 1}}},
                        {"project", {{"name", "Projeto de Teste"}}},
                        {"user", {{"name", "Usuária de Teste"}}},
                        {"meaning", "Aprovação"}};
  }
  if (request.bytes_to_sign.empty()) {
    request.bytes_to_sign.resize(64);
    if (RAND_bytes(request.bytes_to_sign.data(), 64) != 1)
      throw std::runtime_error("fake service: RAND_bytes");
  }
  std::lock_guard lock(state_->mutex);
  // Copied out first because the right side of the assignment is evaluated before the left:
  // served[request.token] would read a string already moved from. Reusing a token replaces the
  // request and starts a fresh Outcome.
  std::string token = request.token;
  state_->served[token] = {std::move(request), {}};
}

std::optional<Outcome> FakeService::outcome(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->served.find(token);
  if (found == state_->served.end()) return std::nullopt;
  // Returns a copy made under the lock, a snapshot that later requests do not change.
  return found->second.outcome;
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeService::connections() const {
  return server_->connections();
}

std::size_t FakeService::open_connections() const {
  return server_->open_connections();
}

void FakeService::stop() {
  // The state stays in place, so outcomes and recorded requests can still be read after stopping.
  server_->stop();
}

}  // namespace korvel_fake_service
