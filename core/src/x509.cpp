/*
 * Turns DER certificates into plain CertificateInfo values through OpenSSL, puts issuer chains in
 * order and formats the results as text. parse decodes the certificate once and passes the OpenSSL
 * object to helpers for names, extensions, dates and serial, which copy out what they need before
 * the owner frees it. Those helpers may leave entries on the thread's OpenSSL error queue, so the
 * public functions empty it when they are done with OpenSSL. Chain ordering links certificates by
 * the rendered text of their names, and both overloads share one search.
 */
#include "korvel_sign_core/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <ctime>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "korvel_base/base64.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "openssl_ptr.hpp"

namespace korvel_sign_core::x509 {
namespace {

// ---- Owners for the OpenSSL objects used here ----------------------------------------------

using openssl::BasicConstraintsPtr;
using openssl::BitStringPtr;
using openssl::GeneralNamesPtr;
using openssl::X509Ptr;
using OpenSslBytes = openssl::BytesPtr;

// Runs an OpenSSL i2d-style encoder that allocates its output and returns the bytes.
template <class Encoder>
std::optional<Bytes> encode(Encoder&& encoder) {
  // A null pointer asks the OpenSSL encoder to allocate the buffer itself.
  unsigned char* out = nullptr;
  const int n = encoder(&out);
  // Takes ownership before the checks, so the buffer is freed on each way out; the caller gets a
  // copy.
  const OpenSslBytes owner(out);
  if (n < 0 || out == nullptr) return std::nullopt;
  return Bytes(out, out + n);
}

// The description of the first failure on this thread's OpenSSL error queue; empties the queue.
std::string openssl_failure() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    // Later entries are still fetched, which removes them from the queue, but only the oldest one
    // supplies the text.
    if (!text.empty()) continue;
    if (const char* reason = ERR_reason_error_string(code)) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  return text.empty() ? std::string("falha desconhecida do leitor ASN.1") : text;
}

X509Ptr decode_certificate(const Bytes& der) {
  // d2i_X509 takes its length as a long, so a larger size must be turned away before the cast.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  // Reads one certificate from the front of the buffer; bytes after it are left alone.
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- UTF-8 ----------------------------------------------------------------------------------

// Bytes held by OpenSSL, seen as text.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether byte offset `at` of the valid UTF-8 text starts a character (or is its end).
bool on_boundary(std::string_view text, std::size_t at) {
  // The end of the text counts as a boundary, anything beyond it does not. Otherwise a byte of the
  // form 10xxxxxx is the inside of a character.
  if (at >= text.size()) return at == text.size();
  return (static_cast<std::uint8_t>(text[at]) & 0xC0) != 0x80;
}

// ---- DER elements ---------------------------------------------------------------------------

// Decodes one DER element (tag, definite length) from the front of `in`; returns its content.
std::optional<std::span<const std::uint8_t>> element_content(std::span<const std::uint8_t> in) {
  // The returned span points into `in`, so the caller's buffer must outlive it. Bytes after the
  // element are ignored.
  std::size_t i = 0;
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[i++];
  if ((tag & 0x1F) == 0x1F) {  // high tag number: base-128 digits, the last without bit 8
    while (true) {
      if (i >= in.size()) return std::nullopt;
      if ((in[i++] & 0x80) == 0) break;
    }
  }
  if (i >= in.size()) return std::nullopt;
  std::size_t length = in[i++];
  if (length & 0x80) {
    const std::size_t digits = length & 0x7F;
    // Keeps the shift below from overflowing size_t and makes sure that the length bytes are
    // present.
    if (digits == 0 || digits > sizeof(std::size_t) - 1 || in.size() - i < digits) {
      return std::nullopt;  // indefinite or absurd lengths
    }
    length = 0;
    // Long form, most significant byte first: 82 01 0A announces two bytes, giving 0x010A = 266.
    for (std::size_t k = 0; k < digits; ++k) length = (length << 8) | in[i++];
  }
  // Written as a subtraction because i + length could wrap for a huge announced length.
  if (in.size() - i < length) return std::nullopt;
  return in.subspan(i, length);
}

// The text of an otherName value. OpenSSL has already taken the value out of the otherName's
// explicitly tagged [0] element, which is always constructed; `value` is the element inside it.
// The text is that element's content, or the whole element when its encoding does not decode,
// read as lossy UTF-8 without trailing NULs.
std::optional<std::string> other_name_value(const ASN1_TYPE* value) {
  const auto inner = encode([&](unsigned char** out) { return i2d_ASN1_TYPE(value, out); });
  if (!inner) return std::nullopt;
  // Either way the span borrows from `inner`, which stays alive until the text has been built.
  const std::span<const std::uint8_t> bytes = element_content(*inner).value_or(*inner);
  std::string text = utf8::lossy(as_text(bytes));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// ---- Names ----------------------------------------------------------------------------------

std::string oid_text(const ASN1_OBJECT* obj, bool numeric) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, numeric ? 1 : 0);
  if (n <= 0) return {};
  // OBJ_obj2txt returns the full length without the NUL, even when the text was cut off. Up to 127
  // characters therefore fit in the buffer, and longer ones take a second call with the exact
  // size.
  if (static_cast<std::size_t>(n) < sizeof buf)
    return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, numeric ? 1 : 0);
  // Drops the extra place that held the terminating NUL.
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::span<const std::uint8_t> string_bytes(const ASN1_STRING* s) {
  // Zero or less yields an empty span, which also keeps a negative length from becoming a huge
  // size_t.
  const int len = ASN1_STRING_length(s);
  if (len <= 0) return {};
  return {ASN1_STRING_get0_data(s), static_cast<std::size_t>(len)};
}

// Converts from the string's declared ASN.1 type to UTF-8. If OpenSSL cannot convert it, the raw
// bytes are read as lossy UTF-8, so a name is still rendered.
std::string attribute_value_text(const ASN1_STRING* value) {
  unsigned char* converted = nullptr;
  const int n = ASN1_STRING_to_UTF8(&converted, value);
  const OpenSslBytes owner(converted);
  if (n >= 0 && converted != nullptr) {
    return utf8::lossy(as_text({converted, static_cast<std::size_t>(n)}));
  }
  return utf8::lossy(as_text(string_bytes(value)));
}

// "CN=Name + OU=Unit, O=Org": the attributes in certificate order, short names of their types.
std::string render_name(const X509_NAME* name) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int previous_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    // Entries with the same set number belong to one multi-valued component and are joined by " +
    // "; a new set starts after a comma.
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    const ASN1_OBJECT* type = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(type);
    const char* short_name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    // A type unknown to OpenSSL is shown as its dotted OID.
    out += short_name != nullptr ? std::string(short_name) : oid_text(type, true);
    out += '=';
    out += attribute_value_text(X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

// The first commonName of the name, when it is a plain string type holding valid UTF-8.
std::string common_name(const X509_NAME* name) {
  // Starting at -1 makes the search include entry 0.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
      break;
    // Other types, BMPString for one, give an empty result here, although render_name does convert
    // them for the full subject and issuer text.
    default:
      return {};
  }
  const auto bytes = string_bytes(value);
  if (!utf8::is_valid(as_text(bytes))) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<Bytes> name_der(const X509_NAME* name) {
  return encode([&](unsigned char** out) { return i2d_X509_NAME(name, out); });
}

// Compares the encoded names byte for byte, not their rendered text. A name that cannot be encoded
// makes the answer false. The signature plays no part, hence self-issued and not self-signed.
bool is_self_issued(const X509* cert) {
  const auto subject = name_der(X509_get_subject_name(cert));
  const auto issuer = name_der(X509_get_issuer_name(cert));
  return subject && issuer && *subject == *issuer;
}

// ---- Extensions -----------------------------------------------------------------------------

// The extension of that type when the certificate has it exactly once.
X509_EXTENSION* single_extension(const X509* cert, int nid) {
  X509_EXTENSION* found = nullptr;
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != nid) continue;
    // A second extension of the same type makes the choice ambiguous, so the caller is told there
    // is none.
    if (found != nullptr) return nullptr;
    found = ext;
  }
  return found;
}

// Returns null alike for an extension that is absent, repeated or malformed. Clearing the queue
// keeps a malformed one from showing up as the cause of some later failure. `Ptr` must be the
// owner that matches the type OpenSSL decodes for `nid`.
template <class Ptr>
Ptr decode_extension(const X509* cert, int nid) {
  X509_EXTENSION* ext = single_extension(cert, nid);
  if (ext == nullptr) return nullptr;
  void* decoded = X509V3_EXT_d2i(ext);
  ERR_clear_error();
  return Ptr(static_cast<typename Ptr::pointer>(decoded));
}

// Bytes `from` to `from + count - 1` of the value, when both ends fall on character boundaries.
std::optional<std::string> byte_range(const std::string& value, std::size_t from,
                                      std::size_t count) {
  if (value.size() < from + count) return std::nullopt;
  // Cutting inside a multi-byte character would leave invalid UTF-8 in the result.
  if (!on_boundary(value, from) || !on_boundary(value, from + count)) return std::nullopt;
  return value.substr(from, count);
}

// Files a value under a fixed key for the OIDs it knows and under "othername_" plus the OID for
// the rest. A repeated OID overwrites the earlier value.
void add_other_name(CertificateInfo& info, const std::string& oid, const std::string& value) {
  auto& map = info.other_names;
  if (oid == "2.16.76.1.3.1") {
    map["pf"] = value;
    // Skips the first 8 bytes and takes the next 11: "0101198012345678901" gives "12345678901". A
    // value that is too short keeps its "pf" entry but sets no cpf.
    if (auto cpf = byte_range(value, 8, 11)) {
      // The map entry is copied first, because the next line moves the string away.
      map["cpf"] = *cpf;
      info.cpf = std::move(*cpf);
    }
  } else if (oid == "2.16.76.1.3.2") {
    map["nome_responsavel"] = value;
    info.nome_responsavel = value;
  } else if (oid == "2.16.76.1.3.3") {
    if (auto cnpj = byte_range(value, 0, 14)) {
      map["cnpj"] = *cnpj;
      info.cnpj = std::move(*cnpj);
    }
  } else if (oid == "2.16.76.1.3.4") {
    map["responsavel"] = value;
    if (auto cpf = byte_range(value, 8, 11)) {
      map["cpf_responsavel"] = *cpf;
      info.cpf_responsavel = std::move(*cpf);
    }
  } else if (oid == "2.16.76.1.3.5") {
    map["titulo_eleitor"] = value;
  } else if (oid == "2.16.76.1.3.6") {
    map["cei"] = value;
  } else {
    map[fmt::format("othername_{}", oid)] = value;
  }
}

void read_other_names(const X509* cert, CertificateInfo& info) {
  const auto names = decode_extension<GeneralNamesPtr>(cert, NID_subject_alt_name);
  if (!names) return;
  const int count = sk_GENERAL_NAME_num(names.get());
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    // The type must be tested before the union member is read, since d.otherName is meaningful for
    // GEN_OTHERNAME only.
    if (name->type != GEN_OTHERNAME || name->d.otherName == nullptr) continue;
    const OTHERNAME* other = name->d.otherName;
    const auto value = other_name_value(other->value);
    // One value that cannot be encoded is passed over without losing the others.
    if (!value) continue;
    add_other_name(info, oid_text(other->type_id, true), *value);
  }
}

// ---- Validity and serial --------------------------------------------------------------------

Result<Instant> to_instant(const ASN1_TIME* time, std::string_view which) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ERR_clear_error();
    return unexpected(Error::invalid_certificate(fmt::format("{}data ilegível", which)));
  }
  // std::tm counts years from 1900 and, further down, months from 0, so June arrives as 5 and is
  // passed on as 6.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < -9999 || year > 9999) {
    return unexpected(Error::invalid_certificate(
        fmt::format("{}ano {} fora do intervalo de -9999 a 9999", which, year)));
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{static_cast<int>(year)},
                            month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  // Built straight from calendar fields as UTC, so the machine's time zone has no influence, as it
  // would with mktime.
  return Instant{sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec}};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Gives the INTEGER's content bytes in lower-case hex without leading zeros: 00 8F becomes "8f"
// and 0A becomes "a". Zero, or a serial that cannot be encoded, gives "0".
std::string serial_text(const X509* cert) {
  const auto der = encode(
      [&](unsigned char** out) { return i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), out); });
  std::string text;
  if (der) {
    if (const auto content = element_content(*der)) text = hex(*content);
  }
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : text.substr(first);
}

}  // namespace

Result<CertificateInfo> parse(const Bytes& der) {
  // Old entries must go first, or openssl_failure could report an unrelated earlier error as the
  // reason.
  ERR_clear_error();
  const X509Ptr cert = decode_certificate(der);
  if (!cert) {
    // Empty input never reaches OpenSSL, so the queue would hold no reason; it gets its own
    // message.
    const std::string why = der.empty() ? std::string("nenhum byte") : openssl_failure();
    return unexpected(Error::invalid_certificate(fmt::format("DER inválido: {}", why)));
  }

  CertificateInfo info;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  const X509_NAME* issuer = X509_get_issuer_name(cert.get());
  info.subject = render_name(subject);
  info.issuer = render_name(issuer);
  info.subject_cn = common_name(subject);
  info.issuer_cn = common_name(issuer);
  // Keeps the part of the common name before the first colon, so "MARIA:123" gives "MARIA".
  // Without a colon, find returns npos and min turns that into the whole length.
  info.holder_name = std::string(utf8::trim_white_space(
      std::string_view(info.subject_cn)
          .substr(0, std::min(info.subject_cn.find(':'), info.subject_cn.size()))));

  read_other_names(cert.get(), info);

  auto not_before = to_instant(X509_get0_notBefore(cert.get()), "notBefore: ");
  // An unreadable date fails the whole parse, whereas missing or malformed extensions merely leave
  // their fields unset.
  if (!not_before) return unexpected(std::move(not_before).error());
  auto not_after = to_instant(X509_get0_notAfter(cert.get()), "notAfter: ");
  if (!not_after) return unexpected(std::move(not_after).error());
  info.not_before = *not_before;
  info.not_after = *not_after;

  if (const auto bc = decode_extension<BasicConstraintsPtr>(cert.get(), NID_basic_constraints)) {
    info.is_ca = bc->ca != 0;
  }
  if (const auto usage = decode_extension<BitStringPtr>(cert.get(), NID_key_usage)) {
    // Bit 0 is digitalSignature and bit 1 nonRepudiation; either one is enough. Without a readable
    // key usage extension the field keeps its initial value.
    info.can_sign = ASN1_BIT_STRING_get_bit(usage.get(), 0) == 1 ||
                    ASN1_BIT_STRING_get_bit(usage.get(), 1) == 1;
  }

  info.serial = serial_text(cert.get());
  info.self_issued = is_self_issued(cert.get());
  info.fingerprint = fingerprint(der);
  ERR_clear_error();
  return info;
}

namespace {

// What chain ordering reads of a certificate: its names' text renderings and whether it is
// self-issued.
struct ChainFacts {
  // Both views borrow; the names they point to must outlive the search.
  std::string_view subject;
  std::string_view issuer;
  bool self_issued = false;
};

// The chain as indices into the candidates (nullopt: a candidate that does not decode): the
// leaf's issuer first, then its issuer, each candidate at most once, up to a self-issued one.
std::vector<std::size_t> chain_indices(std::string_view leaf_issuer,
                                       std::span<const std::optional<ChainFacts>> candidates) {
  std::vector<std::size_t> chain;
  // Each round marks one more candidate as used, so the search ends even when issuers refer to
  // each other in a circle.
  std::vector<bool> used(candidates.size(), false);
  std::string_view wanted = leaf_issuer;
  while (true) {
    std::size_t index = 0;
    for (; index < candidates.size(); ++index) {
      // The first unused match in candidate order wins, and the choice is not revisited. With leaf
      // issuer "B" and candidates C (issued by C) and B (issued by C), the result is 1, 0.
      if (!used[index] && candidates[index] && candidates[index]->subject == wanted) break;
    }
    // No match ends the chain without an error; the caller gets what was found so far.
    if (index == candidates.size()) return chain;
    used[index] = true;
    chain.push_back(index);
    if (candidates[index]->self_issued) return chain;
    wanted = candidates[index]->issuer;
  }
}

}  // namespace

std::vector<Bytes> order_chain(const Bytes& leaf, const std::vector<Bytes>& candidates) {
  std::vector<Bytes> chain;
  const X509Ptr leaf_cert = decode_certificate(leaf);
  // A leaf that does not decode and one that is its own issuer both give an empty chain.
  if (!leaf_cert || is_self_issued(leaf_cert.get())) {
    ERR_clear_error();
    return chain;
  }
  const std::string leaf_issuer = render_name(X509_get_issuer_name(leaf_cert.get()));
  struct Names {
    std::string subject, issuer;
  };
  // Sized once and never grown, because `facts` holds views into these strings. Moving a short
  // string would move its characters too and leave the views dangling.
  std::vector<Names> names(candidates.size());
  std::vector<std::optional<ChainFacts>> facts(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const X509Ptr candidate = decode_certificate(candidates[i]);
    // The empty slot stays in place, so indices in `facts` still match those in `candidates`.
    if (!candidate) continue;
    names[i] = {render_name(X509_get_subject_name(candidate.get())),
                render_name(X509_get_issuer_name(candidate.get()))};
    facts[i] = ChainFacts{names[i].subject, names[i].issuer, is_self_issued(candidate.get())};
  }
  ERR_clear_error();
  for (const std::size_t index : chain_indices(leaf_issuer, facts)) {
    chain.push_back(candidates[index]);
  }
  return chain;
}

// Works from certificates parsed earlier, so nothing is decoded again. The facts are views into
// `candidates`, which the caller keeps alive during the call.
std::vector<Bytes> order_chain(const CertificateInfo& leaf,
                               const std::vector<ParsedCertificate>& candidates) {
  std::vector<Bytes> chain;
  if (leaf.self_issued) return chain;
  std::vector<std::optional<ChainFacts>> facts;
  facts.reserve(candidates.size());
  for (const ParsedCertificate& c : candidates) {
    facts.emplace_back(ChainFacts{c.info.subject, c.info.issuer, c.info.self_issued});
  }
  for (const std::size_t index : chain_indices(leaf.issuer, facts)) {
    chain.push_back(candidates[index].der);
  }
  return chain;
}

std::string to_pem(const Bytes& der) {
  const std::string base64 = korvel_base::base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    // append stops at the end of the string, so 100 characters give one line of 64 and one of 36.
    pem.append(base64, i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

// Returns the SHA-256 digest of the given bytes as 64 lower-case hex digits.
std::string fingerprint(const Bytes& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; SHA-256 is always available.
    ERR_clear_error();
    return std::string(64, '0');
  }
  return hex({digest, length});
}

// Turns "12345678000195" into "12.345.678/0001-95". Only length and character boundaries are
// checked, not that the characters are digits; any other length comes back unchanged.
std::string format_cnpj(std::string_view text) {
  // A split inside a multi-byte character would make invalid text; such values stay as they are.
  if (text.size() != 14) return std::string(text);
  for (const std::size_t at : {std::size_t{2}, std::size_t{5}, std::size_t{8}, std::size_t{12}}) {
    if (!on_boundary(text, at)) return std::string(text);
  }
  return fmt::format("{}.{}.{}/{}-{}", text.substr(0, 2), text.substr(2, 3), text.substr(5, 3),
                     text.substr(8, 4), text.substr(12, 2));
}

// Shows only the middle six characters: "12345678901" becomes "***.456.789-**". Input of another
// length, or one that would be cut inside a character, becomes "***" so that none of it is shown.
std::string mask_cpf(std::string_view text) {
  if (text.size() != 11) return "***";
  for (const std::size_t at : {std::size_t{3}, std::size_t{6}, std::size_t{9}}) {
    if (!on_boundary(text, at)) return "***";
  }
  return fmt::format("***.{}.{}-**", text.substr(3, 3), text.substr(6, 3));
}

}  // namespace korvel_sign_core::x509
