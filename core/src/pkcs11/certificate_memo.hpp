#pragma once

// What a listing learnt from certificate bytes (the parsed facts), kept for the next listing so
// that unchanged tokens are not parsed again: with OpenSSL 3.0 decoding one certificate costs
// about 0.2 ms, many times the token calls that fetch it. Within a listing each distinct
// certificate is parsed once, and chains are ordered from those facts without decoding again.
// Each listing builds a new memo from the entries it used and replaces the provider's, so the
// memo only ever holds the certificates of the last listing.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/x509.hpp"

namespace korvel_sign_core::pkcs11::detail {

struct CertificateMemo {
  // One certificate's bytes and what parse made of them; shared between successive memos.
  struct Entry {
    std::string der;
    Result<x509::CertificateInfo> parsed;
  };
  // A certificate's DER ends in its signature, which differs from one certificate to the next,
  // so hashing the last bytes (and the length) spreads the entries as well as hashing all of
  // them, at a fraction of the cost; equality still compares every byte.
  struct TailHash {
    std::size_t operator()(std::string_view der) const noexcept {
      constexpr std::size_t kTail = 32;
      const std::string_view tail = der.size() > kTail ? der.substr(der.size() - kTail) : der;
      return std::hash<std::string_view>{}(tail) ^ (der.size() * 0x9E3779B97F4A7C15ull);
    }
  };
  // Keyed by a view of the entry's own DER.
  std::unordered_map<std::string_view, std::shared_ptr<const Entry>, TailHash> entries;
};

// A listing's view: looks up the previous memo, records into the next.
class MemoView {
 public:
  MemoView(const CertificateMemo* previous, CertificateMemo& next)
      : previous_(previous), next_(next) {}

  // x509::parse of the bytes.
  const Result<x509::CertificateInfo>& parse(const Bytes& der);

 private:
  const CertificateMemo* previous_;
  CertificateMemo& next_;
};

}  // namespace korvel_sign_core::pkcs11::detail
