#include "korvel_sign_core/service/trust_anchors.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "openssl_ptr.hpp"

namespace korvel_sign_core {
namespace {

// What tells one version of the bundle file from another.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
  }
};

// The bundle file OpenSSL's default verify paths read: SSL_CERT_FILE, or the built-in one.
std::string bundle_file() {
  const char* chosen = std::getenv(X509_get_default_cert_file_env());
  return chosen ? chosen : X509_get_default_cert_file();
}

FileStamp stamp_of(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

}  // namespace

struct TrustAnchors::Loaded {
  openssl::X509StorePtr store;
  std::string file;
  FileStamp stamp;
};

TrustAnchors::TrustAnchors() = default;
TrustAnchors::~TrustAnchors() = default;

bool TrustAnchors::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current() != nullptr;
}

X509_STORE* TrustAnchors::current() {
  std::string file = bundle_file();
  FileStamp stamp = stamp_of(file);
  if (loaded_ && loaded_->file == file && loaded_->stamp == stamp) return loaded_->store.get();

  auto fresh = std::make_unique<Loaded>();
  fresh->store.reset(X509_STORE_new());
  // The same chain building that libcurl sets up for a store of its own: the trusted
  // certificates are tried first, and any certificate in the store is an anchor.
  const bool ok = fresh->store && X509_STORE_set_default_paths(fresh->store.get()) == 1 &&
                  X509_STORE_set_flags(fresh->store.get(),
                                       X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();
  if (!ok) return nullptr;
  fresh->file = std::move(file);
  fresh->stamp = stamp;
  // Connections that hold the previous store keep their own references to it.
  loaded_ = std::move(fresh);
  return loaded_->store.get();
}

}  // namespace korvel_sign_core
