#pragma once

// The trust anchors of the service's TLS connections: the system's default verify paths as
// OpenSSL finds them (the bundle file and the hashed folder, or SSL_CERT_FILE and SSL_CERT_DIR in
// their place). Parsing the bundle is the costly part of a first handshake (tens of
// milliseconds for a distribution's bundle), so one set is loaded once and shared by every client
// built with it, and can be loaded ahead of the first connection. When the bundle file changes
// (another file, size or modification time), the next connection loads it again.

#include <memory>
#include <mutex>

struct x509_store_st;

namespace korvel_sign_core {

class TrustAnchors {
 public:
  TrustAnchors();
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Loads the anchors now unless the loaded ones are current. False when they cannot be set up.
  bool load();

  // Calls `use` with the current anchors (loaded first when needed), under the set's lock: what
  // `use` takes must be its own reference (SSL_CTX_set1_cert_store takes one). False, without
  // calling `use`, when they cannot be set up.
  template <class Use>
  bool with_store(Use&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    x509_store_st* store = current();
    if (!store) return false;
    use(store);
    return true;
  }

 private:
  struct Loaded;
  // The loaded store, loaded again when the bundle file changed; null on failure. Under mutex_.
  x509_store_st* current();

  std::mutex mutex_;
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace korvel_sign_core
