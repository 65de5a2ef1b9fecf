/*
 * Pins down how the JSON bodies exchanged with the service are read and written: which bodies
 * decode, what values come out, and the exact text and position of faults. The fault table goes
 * through fault_of, which gives four decoders a common string result; the other tests call the
 * decoders, encoders and Base64 functions directly. Many bodies are built from the prefixes
 * kRequired and kPrepared, whose lengths enter into the expected columns, so a change to either
 * prefix shifts the positions in the rows that use it.
 */
#include "korvel_sign_core/service/wire.hpp"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel_sign_core/service/json_reader.hpp"

namespace {

using namespace korvel_sign_core;

// The three required keys of a request, without the closing brace (47 bytes).
const std::string kRequired = R"({"request_id":"r","status":"s","expires_at":"e")";

enum class Record { Request, Prepared, Completed, ServerErr };

// The decoder's fault for `body`, or "" when it decodes.
std::string fault_of(Record record, const std::string& body) {
  // There is no default case, so a compiler can warn when a new enumerator has no branch here.
  switch (record) {
    case Record::Request: {
      auto r = decode_request_info(body);
      return r ? "" : r.error();
    }
    case Record::Prepared: {
      auto r = decode_prepared_signature(body);
      return r ? "" : r.error();
    }
    case Record::Completed: {
      auto r = decode_completed_signature(body);
      return r ? "" : r.error();
    }
    case Record::ServerErr: {
      auto r = decode_server_error(body);
      return r ? "" : r.error();
    }
  }
  // Reached only with a value outside the enumerators. No row expects "?", so such a row would
  // fail instead of passing for a decoded body.
  return "?";
}

struct FaultCase {
  // Serves both as the printed label and as the source of the test name. Rows must still differ
  // after every character other than a letter or digit has become an underscore, since GoogleTest
  // requires unique names.
  const char* what;
  Record record;
  std::string body;
  // The complete message, or "" for a body that decodes. Lines count from 1, and the column is the
  // number of bytes read on that line, 0 for an empty body. In {"request_id":"r","status":5 the
  // digit is byte 28, so its fault is at column 28.
  std::string fault;
};

// GoogleTest finds this operator when it prints a parameter. Without it the report would show the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FaultCase& c) {
  return os << c.what;
}

class WireFaults : public ::testing::TestWithParam<FaultCase> {};

// The whole text is compared, so a reworded message or a column that is off by one fails the row.
TEST_P(WireFaults, RefusesWithTheExactFaultAndPosition) {
  EXPECT_EQ(fault_of(GetParam().record, GetParam().body), GetParam().fault) << GetParam().body;
}

// The prefix of a prepared signature up to its "bytes_to_sign" value (52 bytes).
const std::string kPrepared = R"({"signature_algorithm":"RSA_SHA256","bytes_to_sign":)";

// Rows on kRequired or kPrepared start counting after 47 or 52 bytes. A scalar of the wrong type
// is reported at its last byte, an array before its opening bracket, a Base64 fault one byte past
// the closing quotation mark: "QUJ" after kPrepared ends at 52 + 5 = 57 and faults at 58. In the
// nesting row 127 brackets inside the object make depth 128, and the fault is at the last one, 47
// + 5 + 127 = 179. Undeclared values are still checked for syntax, but a lone surrogate there
// passes, so that row faults at the later brace.
INSTANTIATE_TEST_SUITE_P(
    Table, WireFaults,
    ::testing::Values(
        FaultCase{"empty body", Record::Request, "",
                  "EOF while parsing a value at line 1 column 0"},
        FaultCase{"empty object", Record::Request, "{}",
                  "missing field `request_id` at line 1 column 2"},
        FaultCase{"key case counts", Record::Request,
                  R"({"Request_id":"r","status":"s","expires_at":"e"})",
                  "missing field `request_id` at line 1 column 48"},
        // One row for every required key of every record, the others present.
        FaultCase{"missing request_id", Record::Request, R"({"status":"s","expires_at":"e"})",
                  "missing field `request_id` at line 1 column 31"},
        FaultCase{"missing status", Record::Request, R"({"request_id":"r","expires_at":"e"})",
                  "missing field `status` at line 1 column 35"},
        FaultCase{"missing expires_at", Record::Request, R"({"request_id":"r","status":"s"})",
                  "missing field `expires_at` at line 1 column 31"},
        FaultCase{"missing bytes_to_sign", Record::Prepared,
                  R"({"signature_algorithm":"RSA_SHA256","signer":null})",
                  "missing field `bytes_to_sign` at line 1 column 50"},
        FaultCase{"missing algorithm", Record::Prepared, R"({"bytes_to_sign":""})",
                  "missing field `signature_algorithm` at line 1 column 20"},
        FaultCase{"missing completed status", Record::Completed, R"({"signature":{"sequence":1}})",
                  "missing field `status` at line 1 column 28"},
        FaultCase{"null status", Record::Request,
                  R"({"request_id":"r","status":null,"expires_at":"e"})",
                  "invalid type: null, expected a string at line 1 column 31"},
        FaultCase{"number status", Record::Request,
                  R"({"request_id":"r","status":5,"expires_at":"e"})",
                  "invalid type: integer `5`, expected a string at line 1 column 28"},
        FaultCase{"array id", Record::Request, R"({"request_id":[1],"status":"s"})",
                  "invalid type: sequence, expected a string at line 1 column 14"},
        FaultCase{"boolean meaning", Record::Request, kRequired + R"(,"meaning":true})",
                  "invalid type: boolean `true`, expected a string at line 1 column 62"},
        FaultCase{"null document", Record::Request, kRequired + R"(,"document":null})",
                  "invalid type: null, expected struct DocumentInfo at line 1 column 63"},
        FaultCase{"text project", Record::Request, kRequired + R"(,"project":"p"})",
                  "invalid type: string \"p\", expected struct NamedInfo at line 1 column 61"},
        FaultCase{"number agent", Record::Request, kRequired + R"(,"agent":1})",
                  "invalid type: integer `1`, expected struct AgentRequirements at line 1 "
                  "column 57"},
        FaultCase{"u32 above range", Record::Request,
                  kRequired + R"(,"document":{"version_number":4294967296}})",
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 87"},
        FaultCase{"u32 negative", Record::Request,
                  kRequired + R"(,"document":{"version_number":-1}})",
                  "invalid value: integer `-1`, expected u32 at line 1 column 79"},
        FaultCase{"u32 fraction", Record::Request,
                  kRequired + R"(,"document":{"version_number":2.5}})",
                  "invalid type: floating point `2.5`, expected u32 at line 1 column 80"},
        FaultCase{"u32 exponent", Record::Request,
                  kRequired + R"(,"document":{"version_number":1e2}})",
                  "invalid type: floating point `100.0`, expected u32 at line 1 column 80"},
        FaultCase{"u32 text", Record::Request, kRequired + R"(,"document":{"version_number":"3"}})",
                  "invalid type: string \"3\", expected u32 at line 1 column 80"},
        FaultCase{"duplicate declared key", Record::Request,
                  R"({"request_id":"r","request_id":"r","status":"s","expires_at":"e"})",
                  "duplicate field `request_id` at line 1 column 30"},
        FaultCase{"duplicate nested key", Record::Request,
                  kRequired + R"(,"user":{"name":"a", "name" :"b"}})",
                  "duplicate field `name` at line 1 column 75"},
        FaultCase{"array too short", Record::Request, R"(["r","s"])",
                  "invalid length 2, expected struct RequestInfo with 8 elements at line 1 "
                  "column 9"},
        FaultCase{"array too long", Record::Request, R"(["r","s","e",{},{},{},null,null,1])",
                  "trailing characters at line 1 column 33"},
        FaultCase{"nested array too long", Record::Request, R"(["r","s","e",["d",1,2]])",
                  "trailing characters at line 1 column 21"},
        FaultCase{"trailing characters", Record::Request, kRequired + "} x",
                  "trailing characters at line 1 column 50"},
        FaultCase{"second value", Record::Request, kRequired + "}{}",
                  "trailing characters at line 1 column 49"},
        FaultCase{"top-level text", Record::Request, R"("text")",
                  "invalid type: string \"text\", expected struct RequestInfo at line 1 column 6"},
        FaultCase{"top-level null", Record::Request, "null",
                  "invalid type: null, expected struct RequestInfo at line 1 column 4"},
        FaultCase{"lines and columns", Record::Request,
                  "{\n  \"request_id\": \"r\",\n  \"status\": 1\n}",
                  "invalid type: integer `1`, expected a string at line 3 column 13"},
        FaultCase{"malformed undeclared value", Record::Request, R"({"x":[1,],"request_id":"r"})",
                  "trailing comma at line 1 column 9"},
        FaultCase{"bad UTF-8 in undeclared value", Record::Request,
                  "{\"x\":\"\xFF\"," + kRequired.substr(1) + "}",
                  "invalid unicode code point at line 1 column 8"},
        FaultCase{"lone surrogate in undeclared value", Record::Request,
                  kRequired + R"(,"x":"\uDC00","y":[1,})", "expected value at line 1 column 69"},
        FaultCase{"huge number in declared u32", Record::Request,
                  kRequired + R"(,"document":{"version_number":1e400}})",
                  "number out of range at line 1 column 82"},
        FaultCase{"lone surrogate in declared text", Record::Request,
                  R"({"request_id":"\uDC00","status":"s","expires_at":"e"})",
                  "lone leading surrogate in hex escape at line 1 column 21"},
        FaultCase{"huge number in declared any value", Record::Prepared,
                  kPrepared + R"("","signer":{"n":-1e400}})",
                  "number out of range at line 1 column 75"},
        FaultCase{"trailing comma in record", Record::Request, kRequired + ",}",
                  "trailing comma at line 1 column 49"},
        FaultCase{"nesting too deep", Record::Request,
                  kRequired + R"(,"x":)" + std::string(127, '['),
                  "recursion limit exceeded at line 1 column 179"},
        FaultCase{"null bytes_to_sign", Record::Prepared, kPrepared + "null}",
                  "invalid type: null, expected a string at line 1 column 56"},
        FaultCase{"blank inside Base64", Record::Prepared, kPrepared + R"("QUJD QUJD"})",
                  "Invalid symbol 32, offset 4. at line 1 column 64"},
        FaultCase{"Base64 without padding", Record::Prepared, kPrepared + R"("QUJ"})",
                  "Invalid padding at line 1 column 58"},
        FaultCase{"Base64 non-zero unused bits", Record::Prepared, kPrepared + R"("QUJ="})",
                  "Invalid last symbol 74, offset 2. at line 1 column 59"},
        FaultCase{"Base64 single symbol", Record::Prepared, kPrepared + R"("QUJDQ"})",
                  "Invalid input length: 5 at line 1 column 60"},
        FaultCase{"Base64 symbol after padding", Record::Prepared, kPrepared + R"("QQ=A"})",
                  "Invalid symbol 61, offset 2. at line 1 column 59"},
        FaultCase{"Base64 padding in the middle", Record::Prepared, kPrepared + R"("QQ==QUJD"})",
                  "Invalid symbol 61, offset 2. at line 1 column 63"},
        FaultCase{"Base64 foreign last symbol", Record::Prepared, kPrepared + R"("QUJD-"})",
                  "Invalid symbol 45, offset 4. at line 1 column 60"},
        FaultCase{"Base64 fault before a comma", Record::Prepared,
                  R"({"bytes_to_sign":"Q" ,"signature_algorithm":"x"})",
                  "Invalid input length: 1 at line 1 column 21"},
        FaultCase{"prepared array too short", Record::Prepared, R"(["QUJD"])",
                  "invalid length 1, expected struct PreparedSignature with 5 elements at line 1 "
                  "column 8"},
        FaultCase{"null summary", Record::Completed, R"({"status":"ok","signature":null})",
                  "invalid type: null, expected struct SignatureSummary at line 1 column 31"},
        FaultCase{"completed empty array", Record::Completed, "[]",
                  "invalid length 0, expected struct CompletedSignature with 2 elements at line "
                  "1 column 2"},
        FaultCase{"number error text", Record::ServerErr, R"({"error":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 10"},
        FaultCase{"repeated reason", Record::ServerErr,
                  R"({"reason":"a","reason":"b","error":"c"})",
                  "duplicate field `reason` at line 1 column 22"}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) {
      std::string name;
      for (const char* p = param_info.param.what; *p; ++p) {
        // GoogleTest takes no spaces or punctuation in a parameter name, so "u32 above range"
        // becomes u32_above_range. The cast is needed because std::isalnum is undefined for
        // negative char values.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// An undeclared key and its value are skipped when they are well-formed JSON, whatever a reader
// that keeps values would make of them.
TEST(RequestInfoDecoding, UndeclaredKeysNeedOnlyBeWellFormed) {
  // 400 digits lie far beyond the range of a double, so a reader that converted the number would
  // have to fail or lose the value.
  const std::string huge_integer(400, '9');
  // Each entry follows the JSON grammar, yet nearly all hold a number too large for a double or an
  // escape for half a surrogate pair. The last two put surrogates into the key itself: a lone one,
  // then a proper pair.
  const std::string extras[] = {
      R"("x":1e400)",
      R"("x":-1E+400)",
      R"("x":0.1e-99999999999999999999)",
      R"("x":)" + huge_integer,
      R"("x":-)" + huge_integer + ".5",
      R"("x":"\uD800")",
      R"("x":"a\udc00b")",
      R"("x":"\uDBFF\uDBFF\u0041")",
      R"("x":{"k":[1e999,"\uDFFF",{"\uD800":null}]})",
      R"("\uD800":1)",
      R"("\uD83D\uDE00":"\uDE00")",
  };
  for (const std::string& extra : extras) {
    // The extra key is tried after the required keys and before them. substr(1) drops the opening
    // brace of kRequired, which the second body has already written.
    for (const std::string& body :
         {kRequired + "," + extra + "}", "{" + extra + "," + kRequired.substr(1) + "}"}) {
      auto info = decode_request_info(body);
      ASSERT_TRUE(info.has_value()) << body << ": " << info.error();
      EXPECT_EQ(info->request_id, "r");
    }
  }
  // The same leniency holds for the other records. Signer and policy are declared and keep their
  // values, so there a number such as -1e400 is a fault, as the table shows.
  auto prepared = decode_prepared_signature(kPrepared + R"("","x":[1e400,"\uD800"]})");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  auto server = decode_server_error(R"({"detail":1e400,"reason":"r","trace":"\udead"})");
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ(server->reason, "r");
}

TEST(RequestInfoDecoding, OnlyRequiredKeysGiveTheAbsentValues) {
  // The four bodies are equivalent: keys left out, white space after the value, an array that
  // stops after the required elements, and empty or null optional parts. The array literal is
  // wrapped in std::string because the elements of the braced list must share one type.
  for (const std::string& body :
       {kRequired + "}", kRequired + "}  \n", std::string(R"(["r","s","e"])"),
        kRequired + R"(,"document":{},"agent":null,"meaning":null})"}) {
    const auto info = decode_request_info(body);
    ASSERT_TRUE(info.has_value()) << body << ": " << info.error();
    // The extra parentheses keep the commas of the braced initialiser from being read as macro
    // argument separators.
    EXPECT_EQ(*info, (RequestInfo{"r", "s", "e", {}, {}, {}, std::nullopt, std::nullopt})) << body;
  }
}

TEST(RequestInfoDecoding, ReadsEveryFieldInBothForms) {
  // 4294967295 is the largest value a u32 takes; the table has the next one refused. The empty
  // user name stands for the null in both bodies, so a null name reads as empty text and not as a
  // fault.
  const RequestInfo expected{"req-1",
                             "pending",
                             "2030-01-01T00:00:00Z",
                             DocumentInfo{"contrato.pdf", 4294967295u},
                             NamedInfo{"Projeto"},
                             NamedInfo{""},
                             std::string("aprovação"),
                             AgentRequirements{std::string("0.1.0")}};
  const std::string object = R"({
    "unknown": {"deep": [1, {"x": null}]},
    "request\u005fid": "req-1", "status": "pending", "expires_at": "2030-01-01T00:00:00Z",
    "document": {"name": "contrato.pdf", "version_number": 4294967295, "pages": 3},
    "project": {"name": "Projeto"}, "user": {"name": null},
    "meaning": "aprova\u00e7\u00e3o", "agent": {"min_version": "0.1.0"}, "unknown": 2
  })";
  // The form is chosen separately at each level: the outer record is an array here while the user
  // is an object. The meaning is raw UTF-8, where the object body uses escapes, and must give the
  // same string.
  const std::string array =
      R"(["req-1","pending","2030-01-01T00:00:00Z",["contrato.pdf",4294967295],["Projeto"],)"
      R"({"name":null},"aprovação",["0.1.0"]])";
  for (const std::string& body : {object, array}) {
    const auto info = decode_request_info(body);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(*info, expected);
  }
}

// A null agent means no requirements record at all, whereas {} gives a record whose min_version is
// absent. Code that tests agent must keep the two apart.
TEST(RequestInfoDecoding, AgentNullOrEmpty) {
  auto none = decode_request_info(kRequired + R"(,"agent":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->agent.has_value());
  auto empty = decode_request_info(kRequired + R"(,"agent":{}})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->agent.has_value());
  EXPECT_FALSE(empty->agent->min_version.has_value());
}

TEST(RequestInfoWriteBack, EveryKeyPresentInDeclaredOrder) {
  const auto minimal = decode_request_info(kRequired + "}");
  ASSERT_TRUE(minimal.has_value());
  // The dump is compared as text, so key order counts; an object that sorted its keys would begin
  // with "agent". Absent values are written out too: document and project as objects with empty
  // names, meaning and agent as null.
  EXPECT_EQ(request_info_to_json(*minimal).dump(),
            R"({"request_id":"r","status":"s","expires_at":"e",)"
            R"("document":{"name":"","version_number":null},"project":{"name":""},)"
            R"("user":{"name":""},"meaning":null,"agent":null})");

  // The agent is present but has no min_version. It must be written as {"min_version":null} and
  // not as null, or the record read back would have no agent and the comparison at the end would
  // fail.
  const RequestInfo full{"id",           "st",           "exp", DocumentInfo{"d\"oc", 7u},
                         NamedInfo{"p"}, NamedInfo{"u"}, "m",   AgentRequirements{std::nullopt}};
  const std::string written = request_info_to_json(full).dump();
  EXPECT_EQ(written, R"({"request_id":"id","status":"st","expires_at":"exp",)"
                     R"("document":{"name":"d\"oc","version_number":7},"project":{"name":"p"},)"
                     R"("user":{"name":"u"},"meaning":"m","agent":{"min_version":null}})");
  // What is written back decodes to the same record.
  const auto again = decode_request_info(written);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, full);
}

TEST(PreparedSignatureDecoding, Base64AndAnyValues) {
  // In the raw literal \n is a JSON escape, so the line feed exists only after the string is
  // decoded. Trimming must therefore work on the decoded text, which leaves QUJD, the bytes ABC.
  auto plain = decode_prepared_signature(kPrepared + R"(" QUJD\n"})");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->bytes_to_sign, (std::vector<std::uint8_t>{'A', 'B', 'C'}));
  EXPECT_EQ(plain->signature_algorithm, "RSA_SHA256");
  // Left-out signer and policy read as JSON null, while the left-out digest text is an absent
  // optional.
  EXPECT_TRUE(plain->signer.is_null());
  EXPECT_TRUE(plain->policy.is_null());
  EXPECT_FALSE(plain->bytes_to_sign_sha256.has_value());

  // Unicode white space (U+00A0, U+3000) is trimmed from both ends too.
  auto unicode = decode_prepared_signature(kPrepared + R"("\u00a0QUI=\u3000"})");
  ASSERT_TRUE(unicode.has_value()) << unicode.error();
  EXPECT_EQ(unicode->bytes_to_sign, (std::vector<std::uint8_t>{'A', 'B'}));

  // Empty text is valid Base64 for zero bytes and gives no fault. The signer takes a JSON value of
  // whatever kind, here a number.
  auto empty = decode_prepared_signature(kPrepared + R"("","signer":42,"policy":{"id":"p"}})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->bytes_to_sign.empty());
  EXPECT_EQ(empty->signer, 42);
  EXPECT_EQ(empty->policy["id"], "p");

  // The array form goes by position: bytes, digest text, algorithm, signer, policy. "abc" is
  // accepted as it stands, so the decoder does not check that the second element looks like a
  // digest.
  auto array = decode_prepared_signature(R"(["QQ==","abc","RSA_SHA256",null,[1]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->bytes_to_sign, (std::vector<std::uint8_t>{'A'}));
  EXPECT_EQ(array->bytes_to_sign_sha256, "abc");
  EXPECT_EQ(array->policy, nlohmann::json::array({1}));
}

TEST(Base64, StrictDecodingRoundTrips) {
  std::vector<std::uint8_t> bytes;
  // Lengths 0 to 299 are encoded, with the check before each push, so the first round covers empty
  // input. The lengths take in all three remainders modulo 3, and with them no padding, one
  // padding character and two.
  for (int i = 0; i < 300; ++i) {
    const auto text = base64_encode(bytes);
    const auto back = base64_decode_strict(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
    // 37 is odd, so i * 37 + 11 modulo 256 repeats only after 256 steps, and every byte value
    // occurs within the loop.
    bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  }
  // The 16 bits of FB FF split into 62, 63 and 15 followed by two zero bits, which is 60. These
  // give +, / and 8, so the standard alphabet is in use and not the URL variant.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(base64_decode_strict("Zg==").value(), (std::vector<std::uint8_t>{'f'}));
  // Two symbols carry 12 bits for one byte, so the low four bits of the second must be zero. g is
  // 32 and passes; h is 33 and sets one of them. Accepting it would give the same byte two
  // spellings.
  EXPECT_EQ(base64_decode_strict("Zh==").error(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(base64_decode_strict("Zg=").error(), "Invalid padding");
  EXPECT_EQ(base64_decode_strict("Zg").error(), "Invalid padding");
  EXPECT_EQ(base64_decode_strict("=").error(), "Invalid symbol 61, offset 0.");
  // A control character is not white space, so it is not trimmed and counts as a foreign symbol.
  EXPECT_EQ(base64_decode_strict("Zm9v\x01").error(), "Invalid symbol 1, offset 4.");
  // White space is trimmed from the ends only.
  EXPECT_EQ(base64_decode_strict("\tZm9v\n").value(), (std::vector<std::uint8_t>{'f', 'o', 'o'}));
  // One symbol left over after a group of four holds just 6 bits, too few for a byte. With padding
  // behind it, the first padding character is reported instead.
  EXPECT_EQ(base64_decode_strict("Zm9vZ").error(), "Invalid input length: 5");
  EXPECT_EQ(base64_decode_strict("Zm9vZ===").error(), "Invalid symbol 61, offset 5.");
}

TEST(CompletedSignatureDecoding, SummaryAbsentOrGiven) {
  auto bare = decode_completed_signature(R"({"status":"completed"})");
  ASSERT_TRUE(bare.has_value());
  // A left-out signature yields a default summary and no fault; a null one is refused in the table
  // above.
  EXPECT_EQ(bare->signature, SignatureSummary{});
  auto full = decode_completed_signature(
      R"({"status":"completed","signature":{"sequence":2,"validation_status":"valid",)"
      R"("signer_name":"Fulano"}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->signature, (SignatureSummary{2u, "valid", "Fulano"}));
}

TEST(ServerErrorDecoding, EachKeyOptional) {
  auto reason = decode_server_error(R"({"reason":"request_closed"})");
  ASSERT_TRUE(reason.has_value());
  // The first member is the error text, the second the reason. An absent text stays std::nullopt,
  // while "" below is kept as a value, so a caller can tell the two apart.
  EXPECT_EQ(*reason, (ServerError{std::nullopt, "request_closed"}));
  auto empty_message = decode_server_error(R"({"error":""})");
  ASSERT_TRUE(empty_message.has_value());
  EXPECT_EQ(empty_message->error, "");
  // A body that is not JSON gives a fault and not an empty record, so callers must handle a failed
  // decode.
  EXPECT_FALSE(decode_server_error("<html>oops</html>").has_value());
}

TEST(CancellationAnswer, AnyJsonTextOfAnyKind) {
  // The text is checked against the JSON grammar alone, so numbers beyond a double and lone
  // surrogates pass here, as they do in undeclared values.
  for (const char* body : {"{}", "null", " [1, \"x\"] ", "\"ok\"", "3", "true", "1e400",
                           "[\"\\uD800\",-1e999]", "{\"\\uDC00\":0}"}) {
    EXPECT_TRUE(check_json_text(body).has_value()) << body;
  }
  EXPECT_EQ(check_json_text("").error(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(check_json_text("ok").error(), "expected value at line 1 column 1");
}

TEST(RequestBodies, CompactJsonWithEscapes) {
  EXPECT_EQ(encode(CancelRequest{"user_cancelled"}), R"({"reason":"user_cancelled"})");
  // The braces, the colon, the 8 bytes of the quoted key and the 16 of the quoted value make 27,
  // so no blank is written.
  EXPECT_EQ(encode(CancelRequest{"user_cancelled"}).size(), 27u);

  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(encode(CertificateChoice{pem, {}}),
            R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
            R"("chain":[]})");
  EXPECT_EQ(encode(CertificateChoice{"a", {"b", "c"}}), R"({"certificate":"a","chain":["b","c"]})");

  // The data includes a zero byte, which must not end the value early. Four bytes are one group of
  // three plus one, hence the two padding characters.
  const std::vector<std::uint8_t> signature{0x00, 0xFF, 0x10, 0x80};
  const auto submission = SignatureSubmission::from_signature(signature);
  EXPECT_EQ(encode(submission), R"({"signature_value":"AP8QgA=="})");

  // Round trips through the strict reader: quotation mark, reverse solidus, control characters
  // and non-ASCII text all come back as they went.
  const CertificateChoice odd{"q\"b\\s\x01\x1F\b\f\r\t/é", {pem, "ü"}};
  const std::string text = encode(odd);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  // This json is the project's own reader, which returns a result with an error text; the library
  // type is spelled nlohmann::json throughout.
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["certificate"], odd.certificate);
  EXPECT_EQ((*parsed)["chain"], nlohmann::json(odd.chain));

  const auto value = json::parse(encode(submission));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(base64_decode_strict((*value)["signature_value"].get<std::string>()).value(),
            signature);
}

}  // namespace

namespace {

// Bodies are the service's to choose: large ones decode in one pass.
TEST(LargeBodies, DecodeInOnePass) {
  // The length is a multiple of 3, so the Base64 text has 4,000,000 symbols and no padding.
  std::vector<std::uint8_t> bytes(3'000'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  std::string skipped = "[";
  for (int i = 0; i < 100'000; ++i) skipped += "{\"a\":[1,\"x\",null]},";
  // The loop leaves a comma after the last object. Overwriting it with the bracket closes the
  // array and avoids a trailing comma, which the decoder refuses.
  skipped.back() = ']';
  // The undeclared array of 100,000 objects comes first, so the decoder has to skip all of it
  // before it reaches a key it needs.
  const std::string body = R"({"ignored":)" + skipped + R"(,"signature_algorithm":"RSA_SHA256",)" +
                           R"("bytes_to_sign":")" + base64_encode(bytes) + R"("})";
  const auto prepared = korvel_sign_core::decode_prepared_signature(body);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->bytes_to_sign, bytes);
}

}  // namespace
