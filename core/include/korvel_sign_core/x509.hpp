#pragma once

// Reading X.509 certificates into the facts the agent needs, following the ICP-Brasil conventions
// for certificate holders (CPF, CNPJ in otherName subject alternative names).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core {

using Bytes = std::vector<std::uint8_t>;

namespace x509 {

// A UTC instant in whole seconds.
using Instant = std::chrono::sys_seconds;

struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::string subject_cn;
  std::string issuer_cn;
  std::string holder_name;
  std::string serial;
  std::string fingerprint;
  std::optional<std::string> cpf;
  std::optional<std::string> cnpj;
  std::optional<std::string> cpf_responsavel;
  std::optional<std::string> nome_responsavel;
  Instant not_before;
  Instant not_after;
  std::map<std::string, std::string> other_names;
  bool is_ca = false;
  bool self_issued = false;
  bool can_sign = true;

  friend bool operator==(const CertificateInfo&, const CertificateInfo&) = default;
};

// Reads one DER certificate. Fails only with InvalidCertificate.
Result<CertificateInfo> parse(const Bytes& der);

// The leaf's issuers among the candidates, nearest first. Never fails. Decodes the leaf and
// each candidate once.
std::vector<Bytes> order_chain(const Bytes& leaf, const std::vector<Bytes>& candidates);

// A certificate with the facts `parse` read from it.
struct ParsedCertificate {
  Bytes der;
  CertificateInfo info;
};

// `order_chain` over certificates that `parse` has already read: it matches the names `parse`
// rendered and decodes nothing. For certificates that parse, the result is that of the DER form.
std::vector<Bytes> order_chain(const CertificateInfo& leaf,
                               const std::vector<ParsedCertificate>& candidates);

// The PEM text of a DER certificate (64-character lines, each ending in a line feed).
std::string to_pem(const Bytes& der);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string fingerprint(const Bytes& der);

// "12.345.678/0001-95" for 14 bytes; the text unchanged otherwise.
std::string format_cnpj(std::string_view text);

// "***.456.789-**" for 11 bytes; "***" otherwise.
std::string mask_cpf(std::string_view text);

}  // namespace x509
}  // namespace korvel_sign_core
