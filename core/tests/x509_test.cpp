/*
 * Builds throwaway certificates from a CertSpec, encodes them as DER and checks what the library
 * reads back from them. The path is spec, then cert(), then parse(), and the tests compare the
 * resulting CertificateInfo with literal expectations; parsed() shortens this path for input that
 * must be accepted. The chain tests go on from there: make_pki() links certificates by subject and
 * issuer names, and chain_of() runs both forms of order_chain on them. The last tests give the
 * PEM, fingerprint and display helpers fixed inputs. State shared between tests is limited to one
 * signing key, so they can run in any order.
 */
#include "korvel_sign_core/x509.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_certs.hpp"

namespace korvel_sign_core::x509 {
namespace {

using korvel_test::CertSpec;
using korvel_test::make_certificate;
using korvel_test::NameEntry;
using korvel_test::OtherNameSpec;
using korvel_test::RawExtension;
using korvel_test::TestKey;
using korvel_test::to_bytes;

constexpr const char* kPf = "2.16.76.1.3.1";
constexpr const char* kNomeResponsavel = "2.16.76.1.3.2";
constexpr const char* kCnpj = "2.16.76.1.3.3";
constexpr const char* kResponsavel = "2.16.76.1.3.4";

// One key for every certificate of this file: the tests are about the certificates' contents.
const TestKey& key() {
  // A function-local static: the key is generated on the first call and later calls return the
  // same object, so the cost of key generation is paid once per run.
  static const TestKey k = TestKey::ec();
  return k;
}

// The same key is passed for both roles, so a certificate's issuer is whatever name the spec
// gives. The chain tests can therefore link certificates through names alone.
Bytes cert(const CertSpec& spec) {
  return make_certificate(spec, key(), key());
}

// For certificates that must parse. A fatal ASSERT cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and an empty CertificateInfo is returned; the
// caller's own checks then run on defaults instead of dereferencing a missing result.
CertificateInfo parsed(const CertSpec& spec) {
  auto info = parse(cert(spec));
  EXPECT_TRUE(info.has_value()) << info.error();
  return info ? *info : CertificateInfo{};
}

// The issuer differs from the subject on purpose, so the result is not self-issued. That matters
// for order_chain, which gives a self-issued certificate no chain.
CertSpec leaf_with_cn(std::string cn, int string_type = V_ASN1_UTF8STRING) {
  CertSpec spec;
  spec.subject = {{"C", "BR", V_ASN1_PRINTABLESTRING}, {"CN", std::move(cn), string_type}};
  spec.issuer = {{"CN", "AC Teste"}};
  return spec;
}

CertSpec with_other_names(std::vector<OtherNameSpec> names) {
  CertSpec spec = leaf_with_cn("X");
  spec.other_names = std::move(names);
  return spec;
}

TEST(X509Parse, ReadsAnECpfCertificate) {
  CertSpec spec;
  // The fourth field set to true puts an entry into the same RDN as the entry before it, so the
  // two OU values form one multi-valued RDN.
  spec.subject = {{"C", "BR", V_ASN1_PRINTABLESTRING},
                  {"O", "ICP-Brasil"},
                  {"OU", "Secretaria da Receita Federal do Brasil - RFB"},
                  {"OU", "RFB e-CPF A3", V_ASN1_UTF8STRING, true},
                  {"CN", "FULANO DE TAL:12345678909"}};
  spec.issuer = {{"C", "BR", V_ASN1_PRINTABLESTRING}, {"CN", "AC Teste v5"}};
  spec.serial = {0x00, 0xA1, 0xB2};
  spec.not_before = 1700000000;
  spec.not_after = 1800000000;
  spec.key_usage = std::vector<int>{0, 1};
  spec.ca = false;
  // The pf value is 8 characters, 01021980, then the 11 of the CPF, 12345678909, then zeros. parse
  // keeps the whole text as pf and cuts bytes 8 to 18 out as cpf.
  spec.other_names = {{kPf, to_bytes("01021980123456789090000000000000000000000000")},
                      {"2.16.76.1.3.6", to_bytes("000000000000")},
                      {"2.16.76.1.3.5", to_bytes("0000000000000000000")}};
  // A DNS name in the certificate must not leak into other_names; the exact map comparison below
  // would fail on an additional key.
  spec.dns_names = {"example.com"};
  const Bytes der = cert(spec);

  const auto info = parse(der);
  ASSERT_TRUE(info.has_value()) << info.error();
  // The shorter OU comes first although the spec lists it second. DER orders set members by their
  // encoded bytes, and these first differ in the length byte: 19 for the 12-character value, 52
  // for the 45-character one.
  EXPECT_EQ(info->subject,
            "C=BR, O=ICP-Brasil, OU=RFB e-CPF A3 + OU=Secretaria da Receita Federal do Brasil - "
            "RFB, CN=FULANO DE TAL:12345678909");  // DER sorts the members of a multi-valued RDN
  EXPECT_EQ(info->issuer, "C=BR, CN=AC Teste v5");
  EXPECT_EQ(info->subject_cn, "FULANO DE TAL:12345678909");
  EXPECT_EQ(info->issuer_cn, "AC Teste v5");
  EXPECT_EQ(info->holder_name, "FULANO DE TAL");
  // The leading 0x00 of the serial merely keeps the DER integer positive, so it does not appear in
  // the text.
  EXPECT_EQ(info->serial, "a1b2");
  EXPECT_EQ(info->fingerprint, fingerprint(der));
  EXPECT_EQ(info->cpf, "12345678909");
  EXPECT_EQ(info->cnpj, std::nullopt);
  EXPECT_EQ(info->not_before.time_since_epoch().count(), 1700000000);
  EXPECT_EQ(info->not_after.time_since_epoch().count(), 1800000000);
  const std::map<std::string, std::string> names = {
      {"cei", "000000000000"},
      {"cpf", "12345678909"},
      {"pf", "01021980123456789090000000000000000000000000"},
      {"titulo_eleitor", "0000000000000000000"}};
  EXPECT_EQ(info->other_names, names);
  EXPECT_FALSE(info->is_ca);
  EXPECT_FALSE(info->self_issued);
  EXPECT_TRUE(info->can_sign);
}

TEST(X509Parse, ReadsAnECnpjCertificate) {
  CertSpec spec = leaf_with_cn("EMPRESA EXEMPLO LTDA:12345678000195");
  // The responsavel value has the same layout as pf, so its CPF also sits in bytes 8 to 18, but it
  // is filed as cpf_responsavel. The holder's own cpf must stay empty: a company certificate must
  // not pass for one of the person responsible.
  spec.other_names = {
      {kResponsavel, to_bytes("0102198012345678909000000000000000000000000000000000")},
      {kNomeResponsavel, to_bytes("CICLANO DA SILVA"), V_ASN1_UTF8STRING},
      {kCnpj, to_bytes("12345678000195")},
      {"1.2.3.4", to_bytes("livre"), V_ASN1_PRINTABLESTRING}};
  const CertificateInfo info = parsed(spec);
  EXPECT_EQ(info.holder_name, "EMPRESA EXEMPLO LTDA");
  EXPECT_EQ(info.cnpj, "12345678000195");
  EXPECT_EQ(info.cpf_responsavel, "12345678909");
  EXPECT_EQ(info.nome_responsavel, "CICLANO DA SILVA");
  EXPECT_EQ(info.cpf, std::nullopt);
  const std::map<std::string, std::string> names = {
      {"cnpj", "12345678000195"},
      {"cpf_responsavel", "12345678909"},
      {"nome_responsavel", "CICLANO DA SILVA"},
      {"othername_1.2.3.4", "livre"},
      {"responsavel", "0102198012345678909000000000000000000000000000000000"}};
  EXPECT_EQ(info.other_names, names);
}

TEST(X509Parse, NameRendering) {
  CertSpec spec;
  // The BMPString holds two big-endian units, 03 A9 and 00 6D. Its length of 4 is given explicitly
  // because the text contains a NUL byte, at which a plain C string would end.
  spec.subject = {{"CN", "Um"},
                  {"OU", "Dois"},
                  {"O", "Três", V_ASN1_UTF8STRING, true},
                  {"1.2.3.4.5", "x"},
                  {"emailAddress", "a@b.c", V_ASN1_IA5STRING},
                  // "Ωm" as a BMPString: rendered as UTF-8 text in the name.
                  {"L", std::string("\x03\xA9\x00m", 4), V_ASN1_BMPSTRING}};
  const CertificateInfo info = parsed(spec);
  // OU stays before O inside the joined RDN, again by DER order: the encoded pairs are 11 and 12
  // bytes long, since the ê takes two bytes. A type without a short name is shown by its number.
  EXPECT_EQ(info.subject, "CN=Um, OU=Dois + O=Três, 1.2.3.4.5=x, emailAddress=a@b.c, L=Ωm");
  // The spec sets no issuer, and the certificate then carries its subject as issuer. make_pki
  // relies on this for its roots.
  EXPECT_EQ(info.issuer, info.subject);
  EXPECT_TRUE(info.self_issued);
}

TEST(X509Parse, CommonNameAndHolderName) {
  struct Case {
    std::vector<NameEntry> subject;
    std::string cn;
    std::string holder;
  };
  const std::string bmp_name("\x00N\x00O\x00M\x00E", 8);
  // The common name is returned untouched, spaces included. The holder name is the part before the
  // first colon with surrounding white space removed, Unicode spaces too: the name with :1:2 ends
  // at the first colon, not the last. A BMPString or T61String, or bytes that are not UTF-8, give
  // an empty name while the certificate still parses.
  const std::vector<Case> cases = {
      {{{"CN", "NAME:12345678901"}}, "NAME:12345678901", "NAME"},
      {{{"CN", "  Maria da Silva \t"}}, "  Maria da Silva \t", "Maria da Silva"},
      {{{"CN", "JOSÉ\u00A0\u3000:1:2"}}, "JOSÉ\u00A0\u3000:1:2", "JOSÉ"},
      {{{"CN", ":12345678901"}}, ":12345678901", ""},
      {{{"CN", "PRINTABLE", V_ASN1_PRINTABLESTRING}}, "PRINTABLE", "PRINTABLE"},
      {{{"CN", "a@b", V_ASN1_IA5STRING}}, "a@b", "a@b"},
      {{{"CN", "123", V_ASN1_NUMERICSTRING}}, "123", "123"},
      {{{"O", "Sem nome comum"}}, "", ""},
      {{{"CN", bmp_name, V_ASN1_BMPSTRING}}, "", ""},
      {{{"CN", "TELETEX", V_ASN1_T61STRING}}, "", ""},
      {{{"CN", "ruim\xC3(", V_ASN1_PRINTABLESTRING}}, "", ""},
      // Only the first common name counts, even when a later one would qualify.
      {{{"CN", bmp_name, V_ASN1_BMPSTRING}, {"CN", "SEGUNDO"}}, "", ""},
      {{{"O", "x"}, {"CN", "PRIMEIRO", V_ASN1_UTF8STRING, true}, {"CN", "SEGUNDO"}},
       "PRIMEIRO",
       "PRIMEIRO"},
  };
  // Each subject doubles as the issuer, so one table covers both common names. The rendered
  // subject in the failure message tells which row broke.
  for (const Case& c : cases) {
    CertSpec spec;
    spec.subject = c.subject;
    spec.issuer = c.subject;
    const CertificateInfo info = parsed(spec);
    EXPECT_EQ(info.subject_cn, c.cn) << info.subject;
    EXPECT_EQ(info.issuer_cn, c.cn) << info.subject;
    EXPECT_EQ(info.holder_name, c.holder) << info.subject;
  }
}

TEST(X509Parse, NameWithInvalidUtf8StringIsRefused) {
  // OpenSSL's reader refuses a UTF8String that is not UTF-8 anywhere in a name, so such a
  // certificate is invalid as a whole. OpenSSL also refuses to write one: patch after signing.
  Bytes der = cert(leaf_with_cn("ruim#("));
  // The marker finds the name inside the finished DER. Swapping its fifth byte, the #, for 0xC3
  // keeps all lengths intact, so the encoding stays well formed; 0xC3 opens a two-byte character,
  // and the ( after it cannot continue one.
  const Bytes marker = to_bytes("ruim#(");
  const auto at = std::search(der.begin(), der.end(), marker.begin(), marker.end());
  // Must be a fatal check: the next line writes through the iterator, which would be out of bounds
  // if the marker were missing.
  ASSERT_NE(at, der.end());
  at[4] = 0xC3;
  const auto info = parse(der);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().kind(), Error::Kind::InvalidCertificate);
  EXPECT_TRUE(info.error().detail().starts_with("DER inválido: ")) << info.error().detail();
}

TEST(X509Parse, OtherNameValues) {
  struct Case {
    const char* what;
    OtherNameSpec name;
    std::map<std::string, std::string> expected;
  };
  // The explicit length of 10 keeps the embedded and trailing NUL bytes, which the constructor
  // from a plain C string would lose.
  const std::string nuls("ABC\0DEF\0\0\0", 10);
  // Offsets count bytes, after trailing NULs are dropped: cpf needs bytes 8 to 18 and cnpj bytes 0
  // to 13, and both ends of a cut must fall between characters. É takes two bytes. After 7 digits
  // it covers offsets 7 and 8, so a cut at 8 would split it and no cpf is given; after 12 digits
  // it covers 12 and 13, so a cut at 14 is clean and the cnpj is taken. The 20-byte pf with three
  // NULs shrinks to 17 bytes, too short for a cpf.
  const std::vector<Case> cases = {
      {"pf of 18 bytes has no cpf",
       {kPf, to_bytes("010219801234567890")},
       {{"pf", "010219801234567890"}}},
      {"pf of 19 bytes has the cpf",
       {kPf, to_bytes("0102198012345678909")},
       {{"pf", "0102198012345678909"}, {"cpf", "12345678909"}}},
      {"cnpj shorter than 14 bytes gives nothing", {kCnpj, to_bytes("1234567800019")}, {}},
      {"cnpj takes the first 14 bytes",
       {kCnpj, to_bytes("12345678000195999")},
       {{"cnpj", "12345678000195"}}},
      {"trailing NULs are dropped, inner ones stay",
       {"1.2.3", to_bytes(nuls)},
       {{"othername_1.2.3", std::string("ABC\0DEF", 7)}}},
      {"trailing NULs do not count towards the length",
       {kPf, to_bytes(std::string("01021980123456789\0\0\0", 20))},
       {{"pf", "01021980123456789"}}},
      {"invalid UTF-8 becomes U+FFFD",
       {"1.2.3", to_bytes("a\xFF"
                          "b\xE2\x82")},
       {{"othername_1.2.3", "a\uFFFDb\uFFFD"}}},
      {"cpf range inside a character is not taken",
       {kPf, to_bytes("0102198\u00C91234567890")},
       {{"pf", "0102198\u00C91234567890"}}},
      {"cpf range ending inside a character is not taken",
       {kPf, to_bytes("010219801234567890\u00C9")},
       {{"pf", "010219801234567890\u00C9"}}},
      {"cnpj range ending inside a character is not taken",
       {kCnpj, to_bytes("1234567800019\u00C9")},
       {}},
      {"a multi-byte cnpj on boundaries is taken",
       {kCnpj, to_bytes("123456780001\u00C9x")},
       {{"cnpj", "123456780001\u00C9"}}},
      {"a UTF8String value",
       {kNomeResponsavel, to_bytes("JOÃO"), V_ASN1_UTF8STRING},
       {{"nome_responsavel", "JOÃO"}}},
      {"a constructed value gives its content",
       {"1.2.3", Bytes{0x30, 0x03, 0x0C, 0x01, 'A'}, V_ASN1_SEQUENCE},
       {{"othername_1.2.3",
         "\x0C\x01"
         "A"}}},
      {"an empty value", {"1.2.3", {}}, {{"othername_1.2.3", ""}}},
  };
  for (const Case& c : cases) {
    const CertificateInfo info = parsed(with_other_names({c.name}));
    EXPECT_EQ(info.other_names, c.expected) << c.what;
    // Reads the expected struct field from the expected map, so one table checks both and the two
    // views cannot drift apart. A key missing from the map means that the field must be empty.
    const auto field = [&](const char* key) -> std::optional<std::string> {
      const auto it = c.expected.find(key);
      if (it == c.expected.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(info.cpf, field("cpf")) << c.what;
    EXPECT_EQ(info.cnpj, field("cnpj")) << c.what;
    EXPECT_EQ(info.nome_responsavel, field("nome_responsavel")) << c.what;
  }
}

TEST(X509Parse, LaterOtherNamesReplaceEarlierOnes) {
  const CertificateInfo info = parsed(with_other_names({{kPf, to_bytes("0102198011111111111")},
                                                        {kCnpj, to_bytes("11111111000111")},
                                                        {kPf, to_bytes("010219802222222222")},
                                                        {kCnpj, to_bytes("22222222000122")}}));
  // The map and the derived field may come from different entries. The second pf has 18 bytes, one
  // short of the 19 a cpf needs, yet it still replaces the text stored under pf.
  EXPECT_EQ(info.other_names.at("pf"), "010219802222222222");
  // The second pf is too short for a cpf: the first one's stays.
  EXPECT_EQ(info.cpf, "11111111111");
  EXPECT_EQ(info.cnpj, "22222222000122");
}

TEST(X509Parse, DuplicatedOrMalformedSubjectAltNameGivesNoOtherNames) {
  // With two copies of the extension neither is used, though both hold a good pf. The certificate
  // itself is still accepted, as parsed() checks.
  CertSpec twice = with_other_names({{kPf, to_bytes("0102198012345678909")}});
  twice.subject_alt_name_copies = 2;
  const CertificateInfo info = parsed(twice);
  EXPECT_TRUE(info.other_names.empty());
  EXPECT_EQ(info.cpf, std::nullopt);

  CertSpec garbage = leaf_with_cn("X");
  // An OCTET STRING stands where the extension needs a SEQUENCE of names. It is treated as if the
  // extension were absent rather than as a broken certificate.
  garbage.extra_extensions = {{"2.5.29.17", {0x04, 0x02, 'n', 'o'}}};
  EXPECT_TRUE(parsed(garbage).other_names.empty());
}

TEST(X509Parse, KeyUsageDecidesSigning) {
  struct Case {
    const char* what;
    std::optional<std::vector<int>> bits;
    int copies;
    bool can_sign;
  };
  // Without a usable key usage extension signing is allowed; with one, bit 0 or bit 1 must be set.
  // The last row shows the effect of a duplicate: the same bit 2 that forbids signing in a single
  // extension is ignored when there are two, and the answer turns to true.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 1, true},
      {"digitalSignature", std::vector<int>{0}, 1, true},
      {"nonRepudiation only", std::vector<int>{1}, 1, true},
      {"keyEncipherment only", std::vector<int>{2}, 1, false},
      {"keyCertSign and cRLSign", std::vector<int>{5, 6}, 1, false},
      {"two keyEncipherment extensions count as none", std::vector<int>{2}, 2, true},
  };
  for (const Case& c : cases) {
    CertSpec spec = leaf_with_cn("X");
    spec.key_usage = c.bits;
    spec.key_usage_copies = c.copies;
    EXPECT_EQ(parsed(spec).can_sign, c.can_sign) << c.what;
  }
  CertSpec malformed = leaf_with_cn("X");
  // An OCTET STRING instead of the BIT STRING that key usage requires, so it counts as absent and
  // signing stays allowed.
  malformed.extra_extensions = {{"2.5.29.15", {0x04, 0x01, 0x00}}};
  EXPECT_TRUE(parsed(malformed).can_sign);
}

TEST(X509Parse, BasicConstraintsDecideAuthority) {
  // The spec's ca has three states: not set, true and false. Only true makes an authority here.
  CertSpec spec = leaf_with_cn("X");
  EXPECT_FALSE(parsed(spec).is_ca);
  spec.ca = true;
  EXPECT_TRUE(parsed(spec).is_ca);
  spec.ca = false;
  EXPECT_FALSE(parsed(spec).is_ca);

  CertSpec twice = leaf_with_cn("X");
  twice.ca = true;
  // The bytes are a SEQUENCE holding BOOLEAN TRUE, so both copies claim to be an authority. A
  // duplicate still counts as none, and here the fallback is the refusing one: no usable extension
  // means no authority, whereas for key usage it means that signing is allowed.
  twice.extra_extensions = {{"2.5.29.19", {0x30, 0x03, 0x01, 0x01, 0xFF}, true}};
  EXPECT_FALSE(parsed(twice).is_ca);

  CertSpec malformed = leaf_with_cn("X");
  malformed.extra_extensions = {{"2.5.29.19", {0x04, 0x00}}};
  EXPECT_FALSE(parsed(malformed).is_ca);
}

TEST(X509Parse, SerialText) {
  // Leading zeros go, both whole bytes and the first digit, while later bytes keep two digits: 0A
  // 0B gives a0b, not ab or 0a0b. A serial of zero still gives one digit.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x00, 0xA1, 0xB2}, "a1b2"},   {{0x05}, "5"},  {{0x00}, "0"}, {{0x0A, 0x0B}, "a0b"},
      {{0x7F, 0x00, 0x01}, "7f0001"}, {{0xFF}, "ff"},  // -1: the two's complement content bytes
  };
  for (const auto& [bytes, text] : cases) {
    CertSpec spec = leaf_with_cn("X");
    spec.serial = bytes;
    EXPECT_EQ(parsed(spec).serial, text);
  }
}

TEST(X509Parse, ValidityInstants) {
  // Pairs of start and end in seconds since 1970. They cover the epoch itself, a negative instant,
  // the largest signed 32-bit value and one far beyond it, so a 32-bit or unsigned step in the
  // conversion would show.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 2147483647},
      {-315619200, 2524608000},   // 1960 (UTCTime) and 2050 (GeneralizedTime)
      {1700000000, 253402300799}  // 9999-12-31T23:59:59Z
  };
  for (const auto& [from, to] : cases) {
    CertSpec spec = leaf_with_cn("X");
    spec.not_before = from;
    spec.not_after = to;
    const CertificateInfo info = parsed(spec);
    EXPECT_EQ(info.not_before.time_since_epoch().count(), from);
    EXPECT_EQ(info.not_after.time_since_epoch().count(), to);
  }
}

TEST(X509Parse, SelfIssuedComparesTheEncodedNames) {
  CertSpec spec;
  spec.subject = {{"CN", "Raiz"}};
  EXPECT_TRUE(parsed(spec).self_issued);
  // The same text in another string type is another encoding.
  spec.issuer = {{"CN", "Raiz", V_ASN1_PRINTABLESTRING}};
  const CertificateInfo info = parsed(spec);
  // The rendered names are equal, but the encoded ones differ in the string tag, 0x0C for
  // UTF8String and 0x13 for PrintableString. self_issued must therefore not be worked out from the
  // texts.
  EXPECT_EQ(info.subject, info.issuer);
  EXPECT_FALSE(info.self_issued);
}

TEST(X509Parse, IgnoresTrailingBytesButFingerprintsThem) {
  const Bytes der = cert(leaf_with_cn("X"));
  Bytes padded = der;
  padded.insert(padded.end(), {0x00, 0x01, 0x02});
  const auto plain = parse(der);
  const auto extra = parse(padded);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(extra->subject, plain->subject);
  // The fingerprint covers the bytes as handed in, not just the certificate within them. Code that
  // uses fingerprints as identity will see padded and plain forms as two different certificates.
  EXPECT_EQ(extra->fingerprint, fingerprint(padded));
  EXPECT_NE(extra->fingerprint, plain->fingerprint);
}

TEST(X509Parse, RejectsWhatIsNotACertificate) {
  const Bytes der = cert(leaf_with_cn("X"));
  // Nothing at all, plain text, a certificate cut off after 100 bytes, and an empty SEQUENCE,
  // which is well-formed DER but lacks the fields of a certificate.
  const std::vector<Bytes> inputs = {
      {}, to_bytes("não é um certificado"), Bytes(der.begin(), der.begin() + 100), {0x30, 0x00}};
  for (const Bytes& input : inputs) {
    const auto info = parse(input);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind(), Error::Kind::InvalidCertificate);
    EXPECT_TRUE(info.error().detail().starts_with("DER inválido: ")) << info.error().detail();
    // The detail must go on after the fixed prefix, so that the cause is reported too.
    EXPECT_GT(info.error().detail().size(), std::string_view("DER inválido: ").size());
  }
}

// ---- order_chain ----------------------------------------------------------------------------

// Chains compared as fingerprints: readable on failure, and still exact.
std::vector<std::string> prints(const std::vector<Bytes>& chain) {
  std::vector<std::string> out;
  for (const Bytes& der : chain) out.push_back(fingerprint(der));
  return out;
}

struct Pki {
  Bytes root, intermediate, leaf, unrelated;
};

// A chain of three levels joined by copying the subject of one spec into the issuer of the next,
// plus a second root that issued none of them. Neither root sets an issuer, which makes both
// self-issued.
Pki make_pki() {
  CertSpec root;
  root.subject = {{"O", "Teste"}, {"CN", "Raiz"}};
  root.ca = true;
  CertSpec intermediate;
  intermediate.subject = {{"O", "Teste"}, {"CN", "Intermediária"}};
  intermediate.issuer = root.subject;
  intermediate.ca = true;
  CertSpec leaf = leaf_with_cn("FULANO:12345678909");
  leaf.issuer = intermediate.subject;
  CertSpec unrelated;
  unrelated.subject = {{"CN", "Outra raiz"}};
  unrelated.ca = true;
  return {cert(root), cert(intermediate), cert(leaf), cert(unrelated)};
}

// order_chain of the DER forms; checks on the way that the form over parsed certificates (the
// listing's, which decodes nothing again) gives the same chain.
std::vector<Bytes> chain_of(const Bytes& leaf, const std::vector<Bytes>& candidates) {
  std::vector<Bytes> chain = order_chain(leaf, candidates);
  // A leaf that does not parse has no parsed form to compare, so just the DER form's result is
  // returned for the caller to check.
  if (auto leaf_info = parse(leaf)) {
    std::vector<ParsedCertificate> parsed;
    for (const Bytes& c : candidates) {
      // Candidates that do not parse are left out here, so the comparison also demands that the
      // DER form skip them without ending the chain.
      if (auto info = parse(c)) parsed.push_back({c, *info});
    }
    EXPECT_EQ(prints(order_chain(*leaf_info, parsed)), prints(chain));
  }
  return chain;
}

TEST(X509OrderChain, OrdersIssuersNearestFirst) {
  const Pki pki = make_pki();
  const Bytes garbage = to_bytes("lixo");
  using Prints = std::vector<std::string>;
  // The candidates are given root first, so the expected order has to come from the names and not
  // from the input order.
  EXPECT_EQ(prints(chain_of(pki.leaf, {pki.root, pki.intermediate})),
            prints({pki.intermediate, pki.root}));
  EXPECT_EQ(
      prints(chain_of(pki.leaf, {garbage, pki.unrelated, pki.root, pki.intermediate, pki.leaf})),
      prints({pki.intermediate, pki.root}));
  EXPECT_EQ(prints(chain_of(pki.leaf, {pki.intermediate})), prints({pki.intermediate}));
  // With the intermediate missing, the root is not the leaf's direct issuer. The chain stops at
  // the gap and stays empty instead of jumping over it.
  EXPECT_EQ(prints(chain_of(pki.leaf, {pki.root, pki.unrelated})), Prints{});
  EXPECT_EQ(prints(chain_of(pki.leaf, {})), Prints{});
  EXPECT_EQ(prints(chain_of(pki.intermediate, {pki.root, pki.intermediate})), prints({pki.root}));
  // A self-issued certificate has no chain, even when it stands among the candidates.
  EXPECT_EQ(prints(chain_of(pki.root, {pki.root, pki.intermediate})), Prints{});
  EXPECT_EQ(prints(chain_of(garbage, {pki.root, pki.intermediate})), Prints{});
}

TEST(X509OrderChain, MatchesIssuerTextNotEncoding) {
  const Pki pki = make_pki();
  CertSpec leaf = leaf_with_cn("X");
  // Same text as the intermediate's subject, different string types.
  leaf.issuer = {{"O", "Teste", V_ASN1_PRINTABLESTRING},
                 {"CN", "Intermediária", V_ASN1_UTF8STRING}};
  EXPECT_EQ(prints(chain_of(cert(leaf), {pki.root, pki.intermediate})),
            prints({pki.intermediate, pki.root}));
}

TEST(X509OrderChain, ATwoCertificateCycleEnds) {
  CertSpec a;
  a.subject = {{"CN", "A"}};
  a.issuer = {{"CN", "B"}};
  a.ca = true;
  CertSpec b;
  b.subject = {{"CN", "B"}};
  b.issuer = {{"CN", "A"}};
  b.ca = true;
  CertSpec leaf = leaf_with_cn("X");
  leaf.issuer = a.subject;
  const Bytes a_der = cert(a);
  const Bytes b_der = cert(b);
  // A issued by B, B by A: each is added once, then nothing issues A any more.
  EXPECT_EQ(prints(chain_of(cert(leaf), {b_der, a_der, b_der})), prints({a_der, b_der}));
  EXPECT_EQ(prints(chain_of(cert(leaf), {b_der, a_der})), prints({a_der, b_der}));
}

// ---- to_pem, fingerprint, shown forms -------------------------------------------------------

TEST(X509ToPem, LinesOfSixtyFour) {
  // Empty input gives the two marker lines with no blank line between them. 48 bytes encode to
  // exactly 64 characters, one full line with no empty one after it. The 49th byte starts a second
  // line: a lone 0xFF becomes /w and two padding signs.
  EXPECT_EQ(to_pem({}), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(to_pem(Bytes(48, 0)), "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') +
                                      "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(to_pem(Bytes(49, 0xFF)), "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') +
                                         "\n/w==\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(to_pem(to_bytes("ab")),
            "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n");
  const Bytes der = cert(leaf_with_cn("X"));
  // Compares the result with the test support's own PEM writer on a real certificate, which spans
  // several lines.
  EXPECT_EQ(to_pem(der), korvel_test::certificate_pem(der));
}

TEST(X509Fingerprint, Sha256InLowerCaseHex) {
  // The well-known SHA-256 digests of empty input and of abc, so the expected values do not depend
  // on the code under test.
  EXPECT_EQ(fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint(to_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(X509ShownForms, FormatCnpjAndMaskCpf) {
  // Formatting goes by byte length, 14, and not by content: letters are grouped like digits, and
  // text of another length comes back unchanged. mask_cpf instead hides everything when the length
  // is not 11, so an odd value is never shown in full.
  EXPECT_EQ(format_cnpj("12345678000195"), "12.345.678/0001-95");
  EXPECT_EQ(format_cnpj("abcdefghijklmn"), "ab.cde.fgh/ijkl-mn");
  EXPECT_EQ(format_cnpj("1234567800019"), "1234567800019");
  EXPECT_EQ(format_cnpj(""), "");
  EXPECT_EQ(mask_cpf("12345678909"), "***.456.789-**");
  EXPECT_EQ(mask_cpf("1234567890"), "***");
  EXPECT_EQ(mask_cpf(""), "***");
  EXPECT_EQ(mask_cpf("123456789012"), "***");
  // Multi-byte characters: never split inside one.
  EXPECT_EQ(format_cnpj("1\u00C9345678000195"), "1\u00C9345678000195");  // "É" over offset 2
  // Seven two-byte characters make the right length of 14, but the group border at offset 5 falls
  // inside the third É, so the text is returned as it is. In the next case the single É fills
  // offsets 0 and 1, every border is clean and the text is formatted.
  EXPECT_EQ(format_cnpj("\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9"), "ÉÉÉÉÉÉÉ");
  EXPECT_EQ(format_cnpj("\u00C9345678000195"), "\u00C9.345.678/0001-95");
  EXPECT_EQ(mask_cpf("12\u00C956789"), "***");  // "É" over offset 3
  // 11 bytes with clean borders at 3, 6 and 9: the visible groups are É4 and É9, three bytes each
  // though two characters long.
  EXPECT_EQ(mask_cpf("123\u00C94\u00C9900"), "***.\u00C94.\u00C99-**");
}

}  // namespace
}  // namespace korvel_sign_core::x509
