#include "service/http.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <mutex>

#include "korvel_base/curl.hpp"

namespace korvel_sign_core::http {
namespace {

namespace curl = korvel_base::curl;

struct Transfer {
  CURL* easy = nullptr;
  curl::Body body;
  bool headers_done = false;
};

// Notes when the final answer's header block has ended (interim 1xx answers do not count).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n == 2 && data[0] == '\r' && data[1] == '\n' && curl::response_code(t->easy) >= 200) {
    t->headers_done = true;
  }
  return n;
}

}  // namespace

// One connection pool (with its DNS cache and TLS sessions) and one set of trust anchors shared
// by the transfers of a client.
struct Client::Shared {
  // Declared before the share handle: curl_share_cleanup still calls the lock callbacks.
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  curl::Share share;
  std::string user_agent;
  Timeouts timeouts;

  // The trust anchors, handed to every TLS connection (loaded at the first one unless the
  // caller's set was loaded before).
  std::shared_ptr<TrustAnchors> anchors;

  // Installs the client's trust anchors in the TLS context of a new connection. libcurl loads
  // none of its own (its bundle options are cleared), so these are all the connection trusts.
  static CURLcode setup_tls(CURL*, void* ssl_ctx, void* user) {
    const bool set =
        static_cast<const Shared*>(user)->anchors->with_store([ssl_ctx](X509_STORE* store) {
          SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
        });
    return set ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<const Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<const Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Result<Client> Client::create(std::string user_agent, Timeouts timeouts,
                              std::shared_ptr<TrustAnchors> anchors) {
  if (const CURLcode code = curl::global_init(); code != CURLE_OK) return Error::from_curl(code);

  // The TLS layer must let us install the trust store; a libcurl without it cannot serve.
  {
    curl::Easy probe(curl_easy_init());
    if (!probe) return Error::from_curl(CURLE_FAILED_INIT);
    if (const CURLcode code =
            curl_easy_setopt(probe.get(), CURLOPT_SSL_CTX_FUNCTION, &Shared::setup_tls);
        code != CURLE_OK)
      return Error::from_curl(code);
  }

  auto shared = std::make_shared<Shared>();
  shared->user_agent = std::move(user_agent);
  shared->timeouts = timeouts;
  shared->anchors = anchors ? std::move(anchors) : std::make_shared<TrustAnchors>();
  shared->share.reset(curl_share_init());
  if (!shared->share) return Error::from_curl(CURLE_OUT_OF_MEMORY);
  CURLSH* sh = shared->share.get();
  const bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return Error::from_curl(CURLE_FAILED_INIT);
  return Client(std::move(shared));
}

Result<void> Client::check_url(const std::string& url) {
  if (const CURLcode code = curl::global_init(); code != CURLE_OK) return Error::from_curl(code);
  curl::Url parsed(curl_url());
  if (!parsed) return Error::from_curl(CURLE_OUT_OF_MEMORY);
  // The flags under which libcurl reads the address of a transfer.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Error::from_curl(CURLE_FAILED_INIT);
  return {};
}

Result<Client> Client::without_connections() const {
  return create(shared_->user_agent, shared_->timeouts, shared_->anchors);
}

Result<Response> Client::get(const std::string& url) const {
  return perform(url, nullptr);
}

Result<Response> Client::post_json(const std::string& url, std::string_view body) const {
  return perform(url, &body);
}

Result<Response> Client::perform(const std::string& url, const std::string_view* post_body) const {
  // Declared before the easy handle, which refers to them until it is cleaned up.
  curl::HeaderList headers;
  Transfer transfer;
  curl::Easy easy(curl_easy_init());
  if (!easy) return Error::from_curl(CURLE_FAILED_INIT);
  CURL* h = easy.get();
  transfer.easy = h;

  if (post_body) {
    // "Expect:" stops libcurl from adding "Expect: 100-continue" to larger bodies.
    if (!curl::append(headers, "Content-Type: application/json") ||
        !curl::append(headers, "Expect:"))
      return Error::from_curl(CURLE_OUT_OF_MEMORY);
  }

  curl::Options set(h);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_SHARE, shared_->share.get());
  set(CURLOPT_USERAGENT, shared_->user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shared_->timeouts.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(shared_->timeouts.total.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust exactly the client's anchors: no bundle or folder of libcurl's own on top of them.
  set.trust_only(&Shared::setup_tls, static_cast<void*>(const_cast<Shared*>(shared_.get())));
  set(CURLOPT_NOSIGNAL, 1L);
  set.receive_body(transfer.body);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  if (post_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    set(CURLOPT_POSTFIELDS, post_body->data());
    set(CURLOPT_HTTPHEADER, headers.get());
    // libcurl silently sends a request again on a new connection when a reused one closes
    // before any answer; a kept-alive connection can always be closed by the server just as the
    // request goes out. On a connection of its own a POST is sent once, whatever happens.
    set(CURLOPT_FRESH_CONNECT, 1L);
  }
  if (set.code() != CURLE_OK) return Error::from_curl(set.code());

  const CURLcode code = curl_easy_perform(h);
  const long status = curl::response_code(h);
  if (code != CURLE_OK && !transfer.headers_done) {
    // A proxy that refuses the tunnel (libcurl reports a receive error): no connection to the
    // server could be established.
    long tunnel_status = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (code != CURLE_OPERATION_TIMEDOUT && tunnel_status != 0 &&
        (tunnel_status < 200 || tunnel_status > 299))
      return Error::from_curl(CURLE_PROXY);
    return Error::from_curl(code);
  }

  Response response;
  response.status = static_cast<std::uint16_t>(status);
  response.body = std::move(transfer.body.text);
  if (code != CURLE_OK) response.body_failure = code;
  return response;
}

Error build_failure() {
  return Error::from_curl(CURLE_FAILED_INIT);
}

}  // namespace korvel_sign_core::http

namespace korvel_sign_core {

// The conversion of the client's failures lives here, the one place that knows libcurl's codes.

Error Error::from_body_decode(std::optional<std::string> cause) {
  return invalid_response(cause ? std::move(*cause) : std::string("corpo ilegível"));
}

Error Error::from_curl(int curl_code) {
  const auto code = static_cast<CURLcode>(curl_code);
  // The TLS handshake or the server certificate's verification failed: the connection could not
  // be established.
  if (korvel_base::curl::tls_failure(code)) return network("não foi possível conectar ao servidor");
  switch (code) {
    // The body arrived but could not be decoded (content encoding).
    case CURLE_BAD_CONTENT_ENCODING:
      return from_body_decode(std::nullopt);
    case CURLE_OPERATION_TIMEDOUT:
      return network("tempo esgotado");
    // Establishing the connection failed: name resolution, TCP connect, proxy.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return network("não foi possível conectar ao servidor");
    case CURLE_SEND_ERROR:
    case CURLE_URL_MALFORMAT:
      return network("requisição inválida");
    // CURLE_UNSUPPORTED_PROTOCOL stays out of the group above: with the schemes limited to http
    // and https, libcurl reports it for an answer that is not HTTP at all (an "HTTP/0.9" reply),
    // which is a failure of the answer like an empty or broken one.
    default:
      return network("erro de comunicação");
  }
}

}  // namespace korvel_sign_core
