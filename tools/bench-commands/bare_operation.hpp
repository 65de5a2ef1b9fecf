#pragma once

// The bare program: one signing operation written straight on libcurl, the PKCS#11 module and
// OpenSSL, doing the work the agent's commands do and nothing else. The same exchanges with the
// service (a GET of the request on a new connection, then the certificate and the signature as
// POSTs on fresh connections, TLS sessions resumed, HTTP/1.1, TLS 1.2 or later, the same
// headers), the same trust anchors (the CA file, parsed once into a store that every connection
// shares, as the agent's trust anchors are; or, without a store, left to libcurl's defaults),
// the same PKCS#11 calls (two listings, the
// second being the one the certificate choice makes, and the signature), and the same
// certificate decoding.

#include <p11-kit/pkcs11.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bare_certificates.hpp"

struct x509_store_st;

namespace korvel_bench {

class BareOperation {
 public:
  // `f` an initialised module; `ca_file` the bundle the agent's trust anchors load, parsed here
  // at once. With a `ca_dir`, libcurl's defaults instead: it loads the file and the folder
  // itself, at every connection.
  BareOperation(CK_FUNCTION_LIST* f, std::string pin, std::string ca_file, std::string ca_dir,
                std::string user_agent);

  // One operation on the service's request `token`, signing with the certificate whose
  // fingerprint is `certificate_id`. Answers the service's final status ("signed"), or a text
  // that says what failed.
  std::string run(const std::string& origin, const std::string& token,
                  const std::string& certificate_id);

  // The time of each step of every operation run so far, in ms, beside the agent's commands
  // that do the same work: fetch_request (the GET), list_certificates, choose_certificate (the
  // second listing and the certificate's POST), sign (the signature and its POST).
  static constexpr std::array<const char*, 4> kSteps{"fetch", "list", "choose", "sign"};
  std::array<std::vector<double>, kSteps.size()> step_ms;

  // Forgets every certificate decoded so far, as a freshly started agent knows none.
  void forget() { decoded_.clear(); }
  // Parses the trust anchors again, as a freshly started agent does while it waits.
  void load_anchors();

 private:
  struct Listed {
    Bytes der;
    Bytes key_id;
    std::string label;
    std::shared_ptr<const Decoded> decoded;
  };
  struct Listing {
    std::vector<Listed> signers;
    std::vector<std::shared_ptr<const Decoded>> authorities;
  };
  Listing list();
  Bytes sign(const Listed& certificate, const Bytes& data);
  std::shared_ptr<const Decoded> decoded(const Bytes& der);

  CK_FUNCTION_LIST* f_;
  std::string pin_;
  std::string ca_file_, ca_dir_, user_agent_;
  struct FreeStore {
    void operator()(x509_store_st* s) const;
  };
  std::unique_ptr<x509_store_st, FreeStore> anchors_;
  // What the program has decoded so far, by DER, as the agent keeps what its last listing read.
  std::map<std::string, std::shared_ptr<const Decoded>, std::less<>> decoded_;
};

}  // namespace korvel_bench
