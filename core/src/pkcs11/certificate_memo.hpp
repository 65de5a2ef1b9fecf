#pragma once

// What a listing learnt from certificate bytes (the parsed facts and the chains), kept for the
// next listing so that unchanged tokens are not parsed again: with OpenSSL 3.0 decoding one
// certificate costs about 0.2 ms, many times the token calls that fetch it. Each listing builds a
// new memo from the entries it used and replaces the provider's, so the memo only ever holds the
// certificates of the last listing.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/x509.hpp"

namespace korvel_sign_core::pkcs11::detail {

struct CertificateMemo {
  // Keyed by the DER bytes.
  std::unordered_map<std::string, Result<x509::CertificateInfo>> parsed;
  // Keyed by the leaf's DER: the authority pool it was ordered over, and the chain.
  std::unordered_map<std::string, std::pair<std::vector<Bytes>, std::vector<Bytes>>> chains;
};

// A listing's view: looks up the previous memo, records into the next.
class MemoView {
 public:
  MemoView(const CertificateMemo* previous, CertificateMemo& next)
      : previous_(previous), next_(next) {}

  // x509::parse of the bytes.
  const Result<x509::CertificateInfo>& parse(const Bytes& der);
  // x509::order_chain of the leaf over the pool.
  const std::vector<Bytes>& order_chain(const Bytes& leaf, const std::vector<Bytes>& pool);

 private:
  const CertificateMemo* previous_;
  CertificateMemo& next_;
};

}  // namespace korvel_sign_core::pkcs11::detail
