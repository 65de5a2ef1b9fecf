#pragma once

// The JSON records exchanged with the signing service's request API: the answers the agent
// decodes, the error body of a failed call, and the request bodies the agent sends.
//
// Decoding is strict. Every decoder takes the whole body of an answer and returns the record or
// the fault's text with its position ("missing field `request_id` at line 1 column 2"); the client
// turns that text into an InvalidResponse error. No partly decoded record ever leaves a decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvel_base/base64.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core {

// ---- answers ----

struct DocumentInfo {
  std::string name;  // "" when absent or null
  std::optional<std::uint32_t> version_number;

  friend bool operator==(const DocumentInfo&, const DocumentInfo&) = default;
};

// Used for "project" and "user".
struct NamedInfo {
  std::string name;  // "" when absent or null

  friend bool operator==(const NamedInfo&, const NamedInfo&) = default;
};

struct AgentRequirements {
  std::optional<std::string> min_version;

  friend bool operator==(const AgentRequirements&, const AgentRequirements&) = default;
};

// The answer to the request fetch.
struct RequestInfo {
  std::string request_id;
  std::string status;
  std::string expires_at;
  DocumentInfo document;
  NamedInfo project;
  NamedInfo user;
  std::optional<std::string> meaning;
  std::optional<AgentRequirements> agent;

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

// The answer to the certificate choice.
struct PreparedSignature {
  std::vector<std::uint8_t> bytes_to_sign;  // decoded from strict Base64
  std::optional<std::string> bytes_to_sign_sha256;
  std::string signature_algorithm;
  nlohmann::json signer;  // any JSON value; null when absent
  nlohmann::json policy;  // any JSON value; null when absent

  friend bool operator==(const PreparedSignature&, const PreparedSignature&) = default;
};

struct SignatureSummary {
  std::optional<std::uint32_t> sequence;
  std::optional<std::string> validation_status;
  std::optional<std::string> signer_name;

  friend bool operator==(const SignatureSummary&, const SignatureSummary&) = default;
};

// The answer to the delivered signature.
struct CompletedSignature {
  std::string status;
  SignatureSummary signature;

  friend bool operator==(const CompletedSignature&, const CompletedSignature&) = default;
};

// The body of an answer whose status is outside 200 to 299.
struct ServerError {
  std::optional<std::string> error;   // message for people
  std::optional<std::string> reason;  // code for machines

  friend bool operator==(const ServerError&, const ServerError&) = default;
};

// Each takes the whole body; on failure, the fault's text followed by " at line L column C".
Result<RequestInfo, std::string> decode_request_info(std::string_view body);
Result<PreparedSignature, std::string> decode_prepared_signature(std::string_view body);
Result<CompletedSignature, std::string> decode_completed_signature(std::string_view body);
Result<ServerError, std::string> decode_server_error(std::string_view body);
// One well-formed JSON text of any kind (the answer to a cancellation, whose value is discarded),
// blanks around it allowed.
Result<void, std::string> check_json_text(std::string_view body);

// ---- request bodies ----

struct CertificateChoice {
  std::string certificate;         // PEM of the chosen certificate
  std::vector<std::string> chain;  // PEM of its issuers, nearest first; empty when none

  friend bool operator==(const CertificateChoice&, const CertificateChoice&) = default;
};

struct SignatureSubmission {
  std::string signature_value;  // the raw signature in Base64 (standard alphabet, padded)

  // Builds the submission from the raw signature bytes.
  static SignatureSubmission from_signature(std::span<const std::uint8_t> signature);

  friend bool operator==(const SignatureSubmission&, const SignatureSubmission&) = default;
};

struct CancelRequest {
  std::string reason;  // "user_cancelled" or an error kind's code

  friend bool operator==(const CancelRequest&, const CancelRequest&) = default;
};

// Compact JSON (no blanks), keys in declared order, texts escaped as RFC 8259 requires.
std::string encode(const CertificateChoice& body);
std::string encode(const SignatureSubmission& body);
std::string encode(const CancelRequest& body);

// ---- writing back for the front end ----

// Every key present, in declared order; absent optional values are null, names are never null.
nlohmann::ordered_json request_info_to_json(const RequestInfo& info);

// ---- helpers shared with the records ----

// The records' Base64 is the shared one.
using korvel_base::base64_decode;
using korvel_base::base64_encode;

// Strict standard Base64 (base64_decode) after trimming Unicode white space from both ends. On
// failure, the decoder's fault: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text);

}  // namespace korvel_sign_core
