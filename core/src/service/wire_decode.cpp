// Decoding the signing service's answers into their records.
//
// Each record is described by a table of its fields in declared order: the key, whether it is
// required, and how its value is read. One generic routine applies the table to an object (keys
// in any order, undeclared keys checked and skipped, a declared key twice refused) or to an array
// of the values in declared order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "korvel_sign_core/service/json_reader.hpp"
#include "korvel_sign_core/service/wire.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core {

namespace {

using json::JsonReader;
using json::Number;

// Turns a response body into a typed record or into one fault text. A decode function hands its
// table to decode_body, which creates a JsonReader and lets read_record choose between the object
// and array routines; these call the table's read functions, which may come back to read_record
// for a nested record. The reader is the shared state: the routines move one position forward
// through the body, and a false return travels up to decode_body, which takes the fault text from
// the reader. base64_decode_strict and check_json_text work without a table.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  bool (*read)(JsonReader&, R&);
};

template <class R, std::size_t N>
struct RecordSpec {
  std::string_view name;
  // The order matters for the array form, where the position alone picks the field; N also sizes
  // the seen flags and appears in the length fault.
  std::array<Field<R>, N> fields;
};

// ---- values ----

enum class NullCheck { Null, NotNull, Fault };

// Consumes a null if one comes next.
NullCheck take_null(JsonReader& in) {
  // Any other character is only peeked at, so the caller can still read it as the start of its
  // value.
  if (in.peek_after_blanks() != 'n') return NullCheck::NotNull;
  in.eat();
  // The n is already consumed here, so a word such as "nul" is a Fault and cannot be handed back
  // as NotNull.
  return in.expect_word("ull") ? NullCheck::Null : NullCheck::Fault;
}

bool read_text(JsonReader& in, std::string& out) {
  const int c = in.peek_after_blanks();
  if (c < 0) return in.fail_at_peek("EOF while parsing a value");
  if (c != '"') return in.invalid_type("a string");
  in.eat();
  return in.read_string_body(out);
}

bool read_optional_text(JsonReader& in, std::optional<std::string>& out) {
  switch (take_null(in)) {
    case NullCheck::Null:
      out.reset();
      return true;
    case NullCheck::Fault:
      return false;
    case NullCheck::NotNull:
      break;
  }
  // Reading into a local leaves out as it was when the string is faulty.
  std::string text;
  if (!read_text(in, text)) return false;
  out = std::move(text);
  return true;
}

// A name: absent or null both give "".
bool read_name(JsonReader& in, std::string& out) {
  std::optional<std::string> text;
  if (!read_optional_text(in, text)) return false;
  // Null arrives as an empty optional and turns into "" here; for an absent key this function does
  // not run, and the field keeps the value it was created with.
  out = std::move(text).value_or(std::string());
  return true;
}

bool read_optional_u32(JsonReader& in, std::optional<std::uint32_t>& out) {
  switch (take_null(in)) {
    case NullCheck::Null:
      out.reset();
      return true;
    case NullCheck::Fault:
      return false;
    case NullCheck::NotNull:
      break;
  }
  const int c = in.peek_after_blanks();
  if (c < 0) return in.fail_at_peek("EOF while parsing a value");
  if (c != '-' && (c < '0' || c > '9')) return in.invalid_type("u32");
  const bool positive = c != '-';
  // The minus sign is eaten here and passed on as a flag, so read_number starts just after it.
  if (!positive) in.eat();
  Number n;
  if (!in.read_number(positive, n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // 4294967295 is the largest value accepted; 4294967296 falls through to the same "invalid
      // value" fault as a negative number.
      if (n.u <= 0xFFFF'FFFFu) {
        out = static_cast<std::uint32_t>(n.u);
        return true;
      }
      [[fallthrough]];
    case Number::Kind::Signed:
      return in.fail_here(fmt::format("invalid value: {}, expected u32", json::describe_number(n)));
    // A Float is refused by type, whatever its value, which is why its message differs from the
    // range fault.
    case Number::Kind::Float:
      break;
  }
  return in.fail_here(fmt::format("invalid type: {}, expected u32", json::describe_number(n)));
}

bool read_any(JsonReader& in, nlohmann::json& out) {
  return in.read_value(out);
}

// ---- records ----

template <class R, std::size_t N>
bool read_fields_from_array(JsonReader& in, R& out, const RecordSpec<R, N>& spec) {
  bool first = true;
  bool ended = false;
  std::size_t found = 0;
  for (const Field<R>& field : spec.fields) {
    // Once the array has ended, next_element is not called again; the loop goes on only to see
    // whether a field left over is required. For PreparedSignature, two elements leave
    // signature_algorithm unfilled, which gives "invalid length 2, expected struct
    // PreparedSignature with 5 elements".
    if (!ended) {
      const auto step = in.next_element(first);
      if (step == JsonReader::Step::Fault) return false;
      if (step == JsonReader::Step::Item) {
        if (!field.read(in, out)) return false;
        ++found;
        continue;
      }
      ended = true;
    }
    if (field.required) {
      return in.fail_unpositioned(fmt::format(
          "invalid length {}, expected struct {} with {} elements", found, spec.name, N));
    }
  }
  return true;
}

template <class R, std::size_t N>
bool read_fields_from_object(JsonReader& in, R& out, const RecordSpec<R, N>& spec) {
  std::array<bool, N> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    const auto step = in.next_key(first, key);
    if (step == JsonReader::Step::Fault) return false;
    if (step == JsonReader::Step::End) break;
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (spec.fields[i].key == key) {
        index = i;
        break;
      }
    }
    // The check comes before the colon and value are read, so the second value is not looked at. A
    // null counts as seen: {"reason":null,"reason":"x"} is refused.
    if (index < N && seen[index]) {
      return in.fail_unpositioned(fmt::format("duplicate field `{}`", key));
    }
    if (!in.read_colon()) return false;
    if (index == N) {
      // The value must still be consumed, or the following next_key call would begin in front of
      // it.
      if (!in.skip_value()) return false;
      continue;
    }
    if (!spec.fields[index].read(in, out)) return false;
    seen[index] = true;
  }
  // Faults come in table order, not input order: {} read as RequestInfo reports `request_id`.
  for (std::size_t i = 0; i < N; ++i) {
    if (spec.fields[i].required && !seen[i]) {
      return in.fail_unpositioned(fmt::format("missing field `{}`", spec.fields[i].key));
    }
  }
  return true;
}

// Reads a record from an object or an array. A fault without a position (a missing, repeated or
// refused field) is placed after the reader has moved past the record's closing bracket, or as
// far towards it as blanks allow.
template <class R, std::size_t N>
bool read_record(JsonReader& in, R& out, const RecordSpec<R, N>& spec) {
  const int c = in.peek_after_blanks();
  if (c < 0) return in.fail_at_peek("EOF while parsing a value");
  if (c != '[' && c != '{') return in.invalid_type(fmt::format("struct {}", spec.name));
  // A failure here returns before leave_container; past this line each path reaches it, which
  // keeps the two calls paired.
  if (!in.enter_container()) return false;
  bool ok = false;
  if (c == '[') {
    ok = read_fields_from_array(in, out, spec);
    // Kept apart from the && below, because a short circuit would skip end_array after a failed
    // read, and the position of the fault depends on that call.
    const bool closed = in.end_array();
    ok = ok && closed;
  } else {
    ok = read_fields_from_object(in, out, spec);
    const bool closed = in.end_object();
    ok = ok && closed;
  }
  in.leave_container();
  if (!ok) in.fix_position();
  return ok;
}

template <class R, std::size_t N>
bool read_optional_record(JsonReader& in, std::optional<R>& out, const RecordSpec<R, N>& spec) {
  switch (take_null(in)) {
    case NullCheck::Null:
      out.reset();
      return true;
    case NullCheck::Fault:
      return false;
    case NullCheck::NotNull:
      break;
  }
  R record{};
  if (!read_record(in, record, spec)) return false;
  out = std::move(record);
  return true;
}

template <class R, std::size_t N>
Result<R, std::string> decode_body(std::string_view body, const RecordSpec<R, N>& spec) {
  JsonReader in(body);
  R record{};
  // finish() runs only after a good record; the text of either failure comes from the same reader.
  if (!read_record(in, record, spec) || !in.finish()) return unexpected(in.fault_text());
  return record;
}

// ---- the tables ----

const RecordSpec<DocumentInfo, 2> kDocumentInfo{
    "DocumentInfo",
    {{
        {"name", false, [](JsonReader& in, DocumentInfo& r) { return read_name(in, r.name); }},
        {"version_number", false,
         [](JsonReader& in, DocumentInfo& r) { return read_optional_u32(in, r.version_number); }},
    }}};

// Used for both project and user, so a type fault in either one names NamedInfo.
const RecordSpec<NamedInfo, 1> kNamedInfo{
    "NamedInfo",
    {{
        {"name", false, [](JsonReader& in, NamedInfo& r) { return read_name(in, r.name); }},
    }}};

const RecordSpec<AgentRequirements, 1> kAgentRequirements{
    "AgentRequirements",
    {{
        {"min_version", false,
         [](JsonReader& in, AgentRequirements& r) {
           return read_optional_text(in, r.min_version);
         }},
    }}};

// document, project and user may be absent but not null, because read_record accepts only an
// object or an array. agent goes through read_optional_record and may be either. In the array form
// the entry order is the wire order, so a field inserted in the middle shifts those after it.
const RecordSpec<RequestInfo, 8> kRequestInfo{
    "RequestInfo",
    {{
        {"request_id", true,
         [](JsonReader& in, RequestInfo& r) { return read_text(in, r.request_id); }},
        {"status", true, [](JsonReader& in, RequestInfo& r) { return read_text(in, r.status); }},
        {"expires_at", true,
         [](JsonReader& in, RequestInfo& r) { return read_text(in, r.expires_at); }},
        {"document", false,
         [](JsonReader& in, RequestInfo& r) { return read_record(in, r.document, kDocumentInfo); }},
        {"project", false,
         [](JsonReader& in, RequestInfo& r) { return read_record(in, r.project, kNamedInfo); }},
        {"user", false,
         [](JsonReader& in, RequestInfo& r) { return read_record(in, r.user, kNamedInfo); }},
        {"meaning", false,
         [](JsonReader& in, RequestInfo& r) { return read_optional_text(in, r.meaning); }},
        {"agent", false,
         [](JsonReader& in, RequestInfo& r) {
           return read_optional_record(in, r.agent, kAgentRequirements);
         }},
    }}};

bool read_bytes_to_sign(JsonReader& in, PreparedSignature& r) {
  std::string text;
  if (!read_text(in, text)) return false;
  auto bytes = base64_decode_strict(text);
  // The string has been consumed by now, so the fault is raised without a position and read_record
  // fills one in.
  if (!bytes) return in.fail_unpositioned(std::move(bytes).error());
  r.bytes_to_sign = std::move(bytes).value();
  return true;
}

const RecordSpec<PreparedSignature, 5> kPreparedSignature{
    "PreparedSignature",
    {{
        {"bytes_to_sign", true, read_bytes_to_sign},
        {"bytes_to_sign_sha256", false,
         [](JsonReader& in, PreparedSignature& r) {
           return read_optional_text(in, r.bytes_to_sign_sha256);
         }},
        {"signature_algorithm", true,
         [](JsonReader& in, PreparedSignature& r) { return read_text(in, r.signature_algorithm); }},
        {"signer", false,
         [](JsonReader& in, PreparedSignature& r) { return read_any(in, r.signer); }},
        {"policy", false,
         [](JsonReader& in, PreparedSignature& r) { return read_any(in, r.policy); }},
    }}};

const RecordSpec<SignatureSummary, 3> kSignatureSummary{
    "SignatureSummary",
    {{
        {"sequence", false,
         [](JsonReader& in, SignatureSummary& r) { return read_optional_u32(in, r.sequence); }},
        {"validation_status", false,
         [](JsonReader& in, SignatureSummary& r) {
           return read_optional_text(in, r.validation_status);
         }},
        {"signer_name", false,
         [](JsonReader& in, SignatureSummary& r) { return read_optional_text(in, r.signer_name); }},
    }}};

// As with document in kRequestInfo, signature may be left out, but null is refused.
const RecordSpec<CompletedSignature, 2> kCompletedSignature{
    "CompletedSignature",
    {{
        {"status", true,
         [](JsonReader& in, CompletedSignature& r) { return read_text(in, r.status); }},
        {"signature", false,
         [](JsonReader& in, CompletedSignature& r) {
           return read_record(in, r.signature, kSignatureSummary);
         }},
    }}};

// Both fields are optional, so {} and [] decode to a record with neither set.
const RecordSpec<ServerError, 2> kServerError{
    "ServerError",
    {{
        {"error", false,
         [](JsonReader& in, ServerError& r) { return read_optional_text(in, r.error); }},
        {"reason", false,
         [](JsonReader& in, ServerError& r) { return read_optional_text(in, r.reason); }},
    }}};

}  // namespace

Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view text) {
  // Blanks are trimmed only at the two ends; any inside the text are left for base64_decode to
  // judge.
  return base64_decode(utf8::trim_white_space(text));
}

Result<RequestInfo, std::string> decode_request_info(std::string_view body) {
  return decode_body(body, kRequestInfo);
}

Result<PreparedSignature, std::string> decode_prepared_signature(std::string_view body) {
  return decode_body(body, kPreparedSignature);
}

Result<CompletedSignature, std::string> decode_completed_signature(std::string_view body) {
  return decode_body(body, kCompletedSignature);
}

Result<ServerError, std::string> decode_server_error(std::string_view body) {
  return decode_body(body, kServerError);
}

Result<void, std::string> check_json_text(std::string_view body) {
  return json::check(body);
}

}  // namespace korvel_sign_core
