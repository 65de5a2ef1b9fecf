/*
 * Turns a DER certificate into a plain record, and works on such records. decode() parses the
 * bytes once and fills in names, validity, usage flags, the holder's numbers and a SHA-256
 * fingerprint, keeping the parsed certificate beside them. Only bytes that do not parse give a
 * null result; a missing name or number stays empty. The listing text is made from the stored
 * fields, while the search for issuers goes back to the parsed certificates and returns pointers
 * into the caller's own list.
 */
#include "bare_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>

namespace korvel_bench {
namespace {

std::string common_name(const X509_NAME* name) {
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the converted text, so it is copied and then freed. A negative length means
  // that there is nothing to free.
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

std::time_t seconds(const ASN1_TIME* time) {
  std::tm tm{};
  // timegm reads the fields as UTC, whatever the local time zone. A time that cannot be read
  // becomes 0, the start of 1970.
  if (ASN1_TIME_to_tm(time, &tm) != 1) return 0;
  return timegm(&tm);
}

// The ICP-Brasil otherNames of the subject alternative names: the CPF sits at offset 8 of the
// natural person's data (2.16.76.1.3.1), the CNPJ is the whole of 2.16.76.1.3.3.
void holder_numbers(const X509* cert, Decoded& out) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_OTHERNAME) continue;
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, name->d.otherName->type_id, 1);
    const ASN1_TYPE* value = name->d.otherName->value;
    // The value is a union, and asn1_string may be read only for string types such as these.
    if (value == nullptr ||
        (value->type != V_ASN1_OCTET_STRING && value->type != V_ASN1_PRINTABLESTRING &&
         value->type != V_ASN1_UTF8STRING && value->type != V_ASN1_IA5STRING))
      continue;
    const ASN1_STRING* text = value->value.asn1_string;
    const std::string s(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                        static_cast<std::size_t>(ASN1_STRING_length(text)));
    // Eleven digits from offset 8 end at offset 19, hence the minimum size.
    if (std::string_view(oid) == "2.16.76.1.3.1" && s.size() >= 19) {
      out.cpf = s.substr(8, 11);
    } else if (std::string_view(oid) == "2.16.76.1.3.3") {
      out.cnpj = s;
    }
  }
  GENERAL_NAMES_free(names);
}

}  // namespace

// A CNPJ is shown whole and a CPF only in part: 12345678000195 becomes 12.345.678/0001-95, while
// 12345678901 becomes ***.456.789-**. A number of any other length is not shown.
std::string Decoded::display(std::time_t now) const {
  std::string document = "***";
  if (cnpj && cnpj->size() == 14) {
    const std::string& c = *cnpj;
    document = c.substr(0, 2) + "." + c.substr(2, 3) + "." + c.substr(5, 3) + "/" + c.substr(8, 4) +
               "-" + c.substr(12);
  } else if (cpf && cpf->size() == 11) {
    document = "***." + cpf->substr(3, 3) + "." + cpf->substr(6, 3) + "-**";
  }
  std::tm day{};
  gmtime_r(&not_after, &day);
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday);
  const bool valid = not_before <= now && now <= not_after;
  return holder + " | " + document + " | " + (cnpj ? "e-CNPJ" : "e-CPF") + " | " + issuer + " | " +
         date + (valid ? "" : " (vencido)");
}

std::shared_ptr<const Decoded> decode(const Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return nullptr;
  auto out = std::make_shared<Decoded>();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out->fingerprint += kHex[digest[i] >> 4];
    out->fingerprint += kHex[digest[i] & 15];
  }
  out->holder = common_name(X509_get_subject_name(cert.get()));
  out->issuer = common_name(X509_get_issuer_name(cert.get()));
  out->not_before = seconds(X509_get0_notBefore(cert.get()));
  out->not_after = seconds(X509_get0_notAfter(cert.get()));
  out->is_ca = X509_check_ca(cert.get()) != 0;
  // Without a key usage extension OpenSSL returns all bits set, so such a certificate counts as
  // able to sign.
  const std::uint32_t usage = X509_get_key_usage(cert.get());
  out->can_sign = (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
  holder_numbers(cert.get(), *out);
  out->cert = std::move(cert);
  out->der = der;
  return out;
}

std::vector<const Decoded*> issuers(const Decoded& leaf,
                                    const std::vector<const Decoded*>& authorities) {
  std::vector<const Decoded*> chain;
  const Decoded* current = &leaf;
  for (;;) {
    const X509_NAME* wanted = X509_get_issuer_name(current->cert.get());
    if (X509_NAME_cmp(wanted, X509_get_subject_name(current->cert.get())) == 0) break;
    const auto next = std::find_if(authorities.begin(), authorities.end(), [&](const Decoded* a) {
      // Matching is by name. Skipping authorities already in the chain ends the walk when two of
      // them name each other as issuer.
      return X509_NAME_cmp(X509_get_subject_name(a->cert.get()), wanted) == 0 &&
             std::find(chain.begin(), chain.end(), a) == chain.end();
    });
    if (next == authorities.end()) break;
    chain.push_back(*next);
    current = *next;
  }
  return chain;
}

std::string pem(const Bytes& der) {
  // Every 3 bytes, or part of them, become 4 characters, plus one for the terminating zero that
  // resize() drops. So 100 bytes give 136 characters, in lines of 64, 64 and 8.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    out.append(base64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace korvel_bench
