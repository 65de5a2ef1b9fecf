#pragma once

// The small libcurl layer under both HTTPS users, the signing service's client and the
// self-updater: owners of libcurl's handles, its one-time global set-up, options set in a row,
// the body gathered with a size limit, and the TLS set-up in which a connection trusts only what
// our own callback installs. Each user keeps its own options (time-outs, headers, proxies,
// redirects, connection sharing) and its own error texts.

#include <curl/curl.h>

#include <cstddef>
#include <limits>
#include <string>

#include "korvel_base/owner.hpp"

namespace korvel_base::curl {

using Easy = Owner<CURL, curl_easy_cleanup>;
using HeaderList = Owner<curl_slist, curl_slist_free_all>;
using Share = Owner<CURLSH, curl_share_cleanup>;
using Url = Owner<CURLU, curl_url_cleanup>;

// libcurl's global set-up, done by the first call (from any thread); its result, every time.
CURLcode global_init();

// Appends a header line; false (and the list as it was) when out of memory.
bool append(HeaderList& list, const char* line);

// Where a transfer's body goes (see Options::receive_body).
struct Body {
  std::string text;
  // A body larger than this aborts the transfer (CURLE_WRITE_ERROR) with `too_large` set.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // Keeps only the body of a 2xx answer: that of a redirect or an error is read and dropped.
  bool success_only = false;
  bool too_large = false;
  CURL* easy = nullptr;  // the transfer's handle, set by Options::receive_body
};

// Sets up a new TLS connection's context (an SSL_CTX*): installs the trust anchors, and gives
// CURLE_OK, or an error that fails the connection.
using TlsSetup = CURLcode (*)(CURL* easy, void* ssl_ctx, void* data);

// A TlsSetup that trusts the system store as OpenSSL finds it: its default verify paths, which
// honour SSL_CERT_FILE and SSL_CERT_DIR (libcurl alone ignores them).
CURLcode system_trust(CURL* easy, void* ssl_ctx, void* data);

// Sets a transfer's options one after the other; after a failure the rest are skipped, and
// code() is that first failure (CURLE_OK when every option was set).
class Options {
 public:
  explicit Options(CURL* easy) noexcept : easy_(easy) {}

  template <class V>
  Options& operator()(CURLoption option, V value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }

  // Each TLS connection trusts exactly what `setup` (called with `data`) installs: libcurl's own
  // bundle and folder are cleared, so that nothing is loaded on top of it (loading the system
  // bundle twice costs about 70 ms of processor time per operation).
  Options& trust_only(TlsSetup setup, void* data = nullptr);

  // The transfer writes its body into `body`, which must outlive the transfer.
  Options& receive_body(Body& body);

  CURLcode code() const noexcept { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// The status code of the last answer the transfer received; 0 before any.
long response_code(CURL* easy);

// Whether a transfer failed in the TLS handshake or in the verification of the server's
// certificate; each user words it in its own way.
bool tls_failure(CURLcode code);

}  // namespace korvel_base::curl
