#pragma once

// What a listing learnt from certificate bytes (the parsed facts), kept for the next listing so
// that unchanged tokens are not parsed again: with OpenSSL 3.0 decoding one certificate costs
// about 0.2 ms, many times the token calls that fetch it. Within a listing each distinct
// certificate is parsed once, and chains are ordered from those facts without decoding again.
// Each listing builds a new memo from the entries it used and replaces the provider's, so the
// memo only ever holds the certificates of the last listing.

#include <string>
#include <unordered_map>

#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/x509.hpp"

namespace korvel_sign_core::pkcs11::detail {

struct CertificateMemo {
  // Keyed by the DER bytes.
  std::unordered_map<std::string, Result<x509::CertificateInfo>> parsed;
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
