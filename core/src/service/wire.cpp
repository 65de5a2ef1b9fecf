// Writing the request bodies and the front end's view of a request. Decoding lives in
// wire_decode.cpp.

#include "korvel_sign_core/service/wire.hpp"

#include <string>
#include <string_view>

#include "korvel_base/escape.hpp"

namespace korvel_sign_core {

namespace {

// Builds JSON from the records sent to the signing service and from a decoded request. The encode
// overloads write their text by hand, and each string in them passes through append_json_string,
// whose escape call also supplies the surrounding quotes. request_info_to_json instead fills an
// ordered_json, which keeps keys in the order they are assigned, so moving an assignment changes
// the order of the output.
void append_json_string(std::string& out, std::string_view s) {
  korvel_base::escape::append(out, s, korvel_base::escape::Style::Json);
}

// {"<key>":"<value>"}
std::string single_text_object(std::string_view key, std::string_view value) {
  std::string out = "{";
  append_json_string(out, key);
  out.push_back(':');
  append_json_string(out, value);
  out.push_back('}');
  return out;
}

}  // namespace

SignatureSubmission SignatureSubmission::from_signature(std::span<const std::uint8_t> signature) {
  return SignatureSubmission{base64_encode(signature)};
}

std::string encode(const CertificateChoice& body) {
  std::string out = "{\"certificate\":";
  append_json_string(out, body.certificate);
  out += ",\"chain\":[";
  bool first = true;
  for (const std::string& pem : body.chain) {
    // The comma goes before each certificate but the first, so an empty chain still closes as
    // "chain":[].
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, pem);
  }
  out += "]}";
  return out;
}

std::string encode(const SignatureSubmission& body) {
  return single_text_object("signature_value", body.signature_value);
}

std::string encode(const CancelRequest& body) {
  return single_text_object("reason", body.reason);
}

nlohmann::ordered_json request_info_to_json(const RequestInfo& info) {
  using nlohmann::ordered_json;
  // An empty optional becomes an explicit null, so the key is present either way.
  const auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };

  ordered_json document = ordered_json::object();
  document["name"] = info.document.name;
  document["version_number"] = info.document.version_number
                                   ? ordered_json(*info.document.version_number)
                                   : ordered_json(nullptr);

  // No agent gives null, while an agent without a minimum version gives {"min_version":null}, so
  // the two cases stay apart.
  ordered_json agent(nullptr);
  if (info.agent) {
    agent = ordered_json::object();
    agent["min_version"] = text_or_null(info.agent->min_version);
  }

  ordered_json out = ordered_json::object();
  out["request_id"] = info.request_id;
  out["status"] = info.status;
  out["expires_at"] = info.expires_at;
  out["document"] = std::move(document);
  out["project"] = ordered_json{{"name", info.project.name}};
  out["user"] = ordered_json{{"name", info.user.name}};
  out["meaning"] = text_or_null(info.meaning);
  out["agent"] = std::move(agent);
  return out;
}

}  // namespace korvel_sign_core
