/*
 * Performs one HTTPS GET through libcurl and returns either the answer or an error text. The
 * header list and the options are prepared first; then the transfer runs, during which libcurl
 * calls back to fill the TLS trust store and to collect the body in a Transfer on the caller's
 * stack. A 404 or 500 still counts as an answer, returned with its status and an empty body; the
 * error text is for requests that could not be made or finished.
 */
#include "updater_http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <memory>

namespace korvel_shell::updater_detail {
namespace {

struct EasyDelete {
  void operator()(CURL* p) const noexcept { curl_easy_cleanup(p); }
};
struct SlistDelete {
  void operator()(curl_slist* p) const noexcept { curl_slist_free_all(p); }
};

constexpr long kConnectTimeoutMs = 10'000;
// A transfer that moves less than this many bytes a second for kLowSpeedSeconds has stalled.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 5;

// The static runs libcurl's global set-up once, even with several threads arriving together, and
// keeps its result: a failure is returned to later calls too, without another try.
CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// The system store as OpenSSL finds it, SSL_CERT_FILE and SSL_CERT_DIR included.
CURLcode ssl_ctx_setup(CURL*, void* ssl_ctx, void*) {
  const int ok = SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  // OpenSSL's error queue belongs to the thread; entries left here could be taken for a failure of
  // a later TLS call.
  ERR_clear_error();
  return ok == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only the body of a successful answer is kept (not that of a redirect or an error).
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // Claiming the bytes as consumed lets the transfer go on, for example to a redirect's target.
  if (status < 200 || status > 299) return n;
  // Subtracting cannot wrap, as the body never grows past max_body: with a limit of 10 and 8 bytes
  // held, a block of 2 fits and one of 3 is refused.
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  try {
    t->body.append(data, n);
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so running out of memory ends the
    // transfer as a write error.
    return 0;
  }
  return n;
}

bool names_header(const HeaderList& headers, const char* name) {
  for (const auto& [k, v] : headers) {
    if (::strcasecmp(k.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

std::variant<HttpAnswer, std::string> http_get(const HttpGet& request) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return std::string("HTTP client unavailable: ") + curl_easy_strerror(code);
  }
  std::unique_ptr<curl_slist, SlistDelete> headers;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // A failed append leaves the old list intact and still owned by `headers`; ownership moves
    // only after success.
    if (!grown) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would start another header line, and a colon in the name would move the point
    // where the value begins.
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return "invalid request header: " + name;
    }
    if (!add(name + ": " + value)) return std::string("out of memory");
  }
  if (!names_header(request.headers, "Accept") && !add("Accept: " + request.default_accept)) {
    return std::string("out of memory");
  }

  Transfer transfer;
  transfer.max_body = request.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};
  // Declared after the header list, the Transfer and its limit, so destroyed before them: the
  // handle keeps bare pointers to both.
  std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
  if (!easy) return std::string("HTTP client unavailable");
  CURL* h = easy.get();
  transfer.easy = h;

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    // The first failure sticks and later options are skipped, so one check after the last
    // suffices. Values pass through C varargs, hence the exact types such as 1L.
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_USERAGENT, "korvel-signing-agent-updater");
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // No bundle of libcurl's own: the trust store comes from ssl_ctx_setup alone.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_setup);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Without a timeout, only the connect and low-speed limits end a hanging request.
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  set(CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (request.proxy) set(CURLOPT_PROXY, request.proxy->c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  if (code != CURLE_OK)
    return std::string("HTTP client set-up failed: ") + curl_easy_strerror(code);

  code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Checked before the general failure, because an abort from on_body arrives as a plain write
  // error.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return "the answer of " + request.url + " is larger than " + std::to_string(request.max_body) +
           " bytes";
  }
  if (code != CURLE_OK) {
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(code);
    return "error sending request for url (" + request.url + "): " + detail;
  }
  HttpAnswer answer;
  answer.status = status;
  if (status >= 200 && status <= 299) answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace korvel_shell::updater_detail
