#include "updater_http.hpp"

#include <strings.h>

#include "korvel_base/curl.hpp"

namespace korvel_updater::detail {
namespace {

namespace curl = korvel_base::curl;

constexpr long kConnectTimeoutMs = 10'000;
// A transfer that moves less than this many bytes a second for kLowSpeedSeconds has stalled.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 5;

// Why a transfer failed, in words for the user; the libcurl text where we have none of our own.
std::string transfer_failure(CURLcode code, const char* detail) {
  if (curl::tls_failure(code)) {
    return "não foi possível estabelecer uma conexão segura com o servidor (certificado não "
           "confiável ou inválido)";
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "servidor não encontrado; verifique a conexão com a internet";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "servidor proxy não encontrado";
    case CURLE_COULDNT_CONNECT:
      return "não foi possível conectar ao servidor";
    case CURLE_OPERATION_TIMEDOUT:
      return "tempo esgotado";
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

korvel_base::Result<HttpAnswer, std::string> http_get(const HttpGet& request) {
  if (const CURLcode code = curl::global_init(); code != CURLE_OK) {
    return std::string("não foi possível preparar a conexão de rede: ") + curl_easy_strerror(code);
  }
  curl::HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return "cabeçalho de requisição inválido nas configurações de atualização: " + name;
    }
    if (!curl::append(headers, (name + ": " + value).c_str()))
      return std::string("memória insuficiente");
  }
  if (!names_header(request.headers, "Accept") &&
      !curl::append(headers, ("Accept: " + request.default_accept).c_str())) {
    return std::string("memória insuficiente");
  }

  // Only the body of a successful answer is kept (not that of a redirect or an error).
  curl::Body body;
  body.limit = request.max_body;
  body.success_only = true;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl::Easy easy(curl_easy_init());
  if (!easy) return std::string("não foi possível preparar a conexão de rede");
  CURL* h = easy.get();

  curl::Options set(h);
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
  // The system store as OpenSSL finds it, SSL_CERT_FILE and SSL_CERT_DIR included, and no
  // bundle of libcurl's own.
  set.trust_only(curl::system_trust);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (request.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  set(CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (request.proxy) set(CURLOPT_PROXY, request.proxy->c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set.receive_body(body);
  if (set.code() != CURLE_OK) {
    return std::string("não foi possível preparar a conexão de rede: ") +
           curl_easy_strerror(set.code());
  }

  const CURLcode code = curl_easy_perform(h);
  const long status = curl::response_code(h);
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return "a resposta de " + request.url + " é grande demais (o limite é de " +
           std::to_string(request.max_body) + " bytes)";
  }
  if (code != CURLE_OK) {
    return "falha de conexão com " + request.url + ": " + transfer_failure(code, error_text);
  }
  HttpAnswer answer;
  answer.status = status;
  if (status >= 200 && status <= 299) answer.body = std::move(body.text);
  return answer;
}

}  // namespace korvel_updater::detail
