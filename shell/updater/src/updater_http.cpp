#include "updater_http.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <memory>

namespace korvel_updater::detail {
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

CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// The system store as OpenSSL finds it, SSL_CERT_FILE and SSL_CERT_DIR included.
CURLcode ssl_ctx_setup(CURL*, void* ssl_ctx, void*) {
  const int ok = SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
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
  if (status < 200 || status > 299) return n;
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  try {
    t->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// Why a transfer failed, in words for the user; the libcurl text where we have none of our own.
std::string transfer_failure(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "servidor não encontrado; verifique a conexão com a internet";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "servidor proxy não encontrado";
    case CURLE_COULDNT_CONNECT:
      return "não foi possível conectar ao servidor";
    case CURLE_OPERATION_TIMEDOUT:
      return "tempo esgotado";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "não foi possível estabelecer uma conexão segura com o servidor (certificado não "
             "confiável ou inválido)";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only HTTPS is allowed, the first address is HTTPS: a redirect led elsewhere.
      return "o servidor indicou um endereço que não é HTTPS";
    case CURLE_TOO_MANY_REDIRECTS:
      return "o servidor redirecionou a requisição vezes demais";
    case CURLE_URL_MALFORMAT:
      return "endereço inválido";
    case CURLE_PROXY:
      return "falha no servidor proxy";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "a conexão foi interrompida durante a transferência";
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:  // our body callback refuses only when the body cannot grow
      return "memória insuficiente";
    default:
      return std::string("erro de comunicação (") +
             (detail[0] ? detail : curl_easy_strerror(code)) + ")";
  }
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
    return std::string("não foi possível preparar a conexão de rede: ") + curl_easy_strerror(code);
  }
  std::unique_ptr<curl_slist, SlistDelete> headers;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return "cabeçalho de requisição inválido nas configurações de atualização: " + name;
    }
    if (!add(name + ": " + value)) return std::string("memória insuficiente");
  }
  if (!names_header(request.headers, "Accept") && !add("Accept: " + request.default_accept)) {
    return std::string("memória insuficiente");
  }

  Transfer transfer;
  transfer.max_body = request.max_body;
  char error_text[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CURL, EasyDelete> easy(curl_easy_init());
  if (!easy) return std::string("não foi possível preparar a conexão de rede");
  CURL* h = easy.get();
  transfer.easy = h;

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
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
    return std::string("não foi possível preparar a conexão de rede: ") + curl_easy_strerror(code);

  code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return "a resposta de " + request.url + " é grande demais (o limite é de " +
           std::to_string(request.max_body) + " bytes)";
  }
  if (code != CURLE_OK) {
    return "falha de conexão com " + request.url + ": " + transfer_failure(code, error_text);
  }
  HttpAnswer answer;
  answer.status = status;
  if (status >= 200 && status <= 299) answer.body = std::move(transfer.body);
  return answer;
}

}  // namespace korvel_updater::detail
