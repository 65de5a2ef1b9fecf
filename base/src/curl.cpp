/*
 * Wraps libcurl's start-up, header lists, trust set-up and the collection of a response body
 * within a limit. receive_body ties a Body to the transfer, and on_body then fills it piece by
 * piece, so the Body must outlive the transfer.
 */
#include "korvel_base/curl.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace korvel_base::curl {
namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->success_only) {
    const long status = response_code(body->easy);
    // Reporting the bytes as taken drops an error response's body without aborting the transfer.
    if (status < 200 || status > 299) return n;
  }
  // Subtracting, instead of adding n to the size, cannot overflow while the text is within the
  // limit.
  if (n > body->limit - body->text.size()) {
    body->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  // An exception must not pass through libcurl's C code, so a short count ends the transfer
  // instead.
  try {
    body->text.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

}  // namespace

CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

bool append(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  (void)list.release();
  // The old head had to be released first: grown is usually that same node, and reset would free
  // it.
  list.reset(grown);
  return true;
}

CURLcode system_trust(CURL*, void* ssl_ctx, void*) {
  const int ok = SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  // Entries left in OpenSSL's error queue could be taken for a later call's failure.
  ERR_clear_error();
  return ok == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

Options& Options::trust_only(TlsSetup setup, void* data) {
  (*this)(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  (*this)(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  (*this)(CURLOPT_SSL_CTX_FUNCTION, setup);
  return (*this)(CURLOPT_SSL_CTX_DATA, data);
}

Options& Options::receive_body(Body& body) {
  body.easy = easy_;
  (*this)(CURLOPT_WRITEFUNCTION, on_body);
  return (*this)(CURLOPT_WRITEDATA, &body);
}

long response_code(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

}  // namespace korvel_base::curl
