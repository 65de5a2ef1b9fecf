/*
 * Runs one signing operation from end to end and records how long each of its four steps takes.
 * run() drives it: it fetches the request over HTTP, lists the token's certificates twice, posts
 * the chosen one with its issuers, signs the bytes the service answers with and posts the
 * signature. The operations share the decoded certificates, so a certificate seen before is not
 * parsed again, and the trust anchors, which must be loaded before run() opens a connection.
 * Exchange failures travel as null or empty values, which run() turns into a short text.
 */
#include "bare_operation.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bare_pkcs11.hpp"

namespace korvel_bench {
namespace {

// ---- the service exchanges -------------------------------------------------------------------

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl may deliver one answer in several pieces, so each is appended; perform() empties the
  // string before a transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  // Any other count than the one received makes libcurl abort the transfer with a write error.
  return size * count;
}

// Hands the program's trust anchors to a new connection's TLS context (which takes a reference).
CURLcode use_anchors(CURL*, void* ssl_ctx, void* anchors) {
  // The set1 form adds a reference, so freeing the context after a connection leaves the caller's
  // store alive for the next one.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(anchors));
  return CURLE_OK;
}

// One easy handle serves all the exchanges of an operation. Options stay set between transfers,
// and the handle's TLS session cache lets the new connections of post() resume an earlier session.
struct Http {
  CURL* h = curl_easy_init();
  curl_slist* json_headers = nullptr;
  std::string body;

  // With `anchors`, every connection trusts that store (loaded once by the program); without,
  // libcurl loads `ca_file` and `ca_dir` itself (its defaults).
  Http(X509_STORE* anchors, const std::string& ca_file, const std::string& ca_dir,
       const std::string& user_agent) {
    if (h == nullptr) throw std::runtime_error("curl_easy_init");
    json_headers = curl_slist_append(json_headers, "Content-Type: application/json");
    // An empty Expect header stops libcurl from announcing a large body with "Expect:
    // 100-continue" and waiting for the server's go-ahead.
    json_headers = curl_slist_append(json_headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    // The 10 s limit covers the connection phase only; the 120 s limit below covers the whole
    // transfer, connection included.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120000L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (anchors != nullptr) {
      // Clearing both paths keeps libcurl from loading its own default bundle, which would be
      // parsed at each connection only for use_anchors to replace it.
      curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_anchors);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(anchors));
    } else {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.empty() ? nullptr : ca_dir.c_str());
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    // libcurl keeps this pointer to the member, so the object must stay where it is; that is why
    // copying is deleted.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  }
  ~Http() {
    curl_easy_cleanup(h);
    curl_slist_free_all(json_headers);
  }
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The answer's body of a 2xx status, parsed; null on any failure.
  nlohmann::json get(const std::string& url) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return perform();
  }
  // On a connection of its own, as the agent sends every POST.
  nlohmann::json post(const std::string& url, const std::string& json) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    // libcurl does not copy the body: `json` must live until perform() returns. The temporary that
    // run() passes from dump() does, as it lasts to the end of the calling expression.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, json_headers);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    return perform();
  }

 private:
  nlohmann::json perform() {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) return nullptr;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return nullptr;
    // With exceptions off, malformed JSON gives a discarded value. Like null it is not an object,
    // so member() reads both as an empty string.
    return nlohmann::json::parse(body, nullptr, false);
  }
};

// Folds a failed exchange, a missing key and a value that is not a string into one empty result,
// so callers need a single check.
std::string member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is dropped for each trailing
// '='. For "TWE=" the buffer holds 4 / 4 * 3 + 3 = 6 bytes, the call answers 3, and one '=' leaves
// 2. Invalid text gives an empty result.
Bytes unbase64(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t length = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && length > 0; ++it) --length;
  out.resize(length);
  return out;
}

std::string base64(const Bytes& bytes) {
  // Four characters per started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. 256 bytes need 4 * 86 + 1 = 345, and the resize to the returned 344
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

BareOperation::BareOperation(CK_FUNCTION_LIST* f, std::string pin, std::string ca_file,
                             std::string ca_dir, std::string user_agent)
    : f_(f),
      pin_(std::move(pin)),
      ca_file_(std::move(ca_file)),
      ca_dir_(std::move(ca_dir)),
      user_agent_(std::move(user_agent)) {
  // Throws when the CA file cannot be loaded, so construction fails rather than the first
  // connection.
  load_anchors();
}

// Defined here because the header only forward-declares the store's type.
void BareOperation::FreeStore::operator()(X509_STORE* s) const {
  X509_STORE_free(s);
}

void BareOperation::load_anchors() {
  anchors_.reset();
  // The store stays null here, and that null is what makes Http pass the file and the folder to
  // libcurl instead.
  if (!ca_dir_.empty()) return;  // libcurl's defaults: it loads them itself
  anchors_.reset(X509_STORE_new());
  if (!anchors_ || X509_STORE_load_file(anchors_.get(), ca_file_.c_str()) != 1) {
    throw std::runtime_error("cannot load the trust anchors from " + ca_file_);
  }
}

std::shared_ptr<const Decoded> BareOperation::decoded(const Bytes& der) {
  // A view of the DER bytes serves as the key: the map's transparent comparison finds it without a
  // copy, and a string is built only for a new entry. Bytes that fail to decode are not stored, so
  // they are tried again at the next listing.
  const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
  if (const auto it = decoded_.find(key); it != decoded_.end()) return it->second;
  auto fresh = decode(der);
  if (fresh) decoded_.emplace(std::string(key), fresh);
  return fresh;
}

// Per slot: the token's label, a session, the certificate search with one two-call attribute
// read (value, id, label) per certificate, the private key search with a two-call CKA_ID read
// per key, and the close; each certificate decoded unless already known.
BareOperation::Listing BareOperation::list() {
  Listing listing;
  for (CK_SLOT_ID slot : token_slots(f_)) {
    CK_TOKEN_INFO info;
    f_->C_GetTokenInfo(slot, &info);
    CK_SESSION_HANDLE session;
    if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    std::vector<Listed> candidates;
    for (CK_OBJECT_HANDLE h : find_objects(f_, session, match, 2)) {
      auto values = read_attributes(f_, session, h, {CKA_VALUE, CKA_ID, CKA_LABEL});
      auto known = decoded(values[0]);
      if (!known) continue;
      // Authorities skip the key and usage checks below, since they only serve to build the chain.
      if (known->is_ca) {
        listing.authorities.push_back(known);
      } else {
        candidates.push_back({std::move(values[0]), std::move(values[1]),
                              std::string(values[2].begin(), values[2].end()), known});
      }
    }
    CK_OBJECT_CLASS key_cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE key_match[] = {{CKA_CLASS, &key_cls, sizeof key_cls}};
    // Collected per slot, so a certificate is matched only against keys of its own token.
    std::vector<Bytes> key_ids;
    for (CK_OBJECT_HANDLE key : find_objects(f_, session, key_match, 1)) {
      key_ids.push_back(std::move(read_attributes(f_, session, key, {CKA_ID})[0]));
    }
    f_->C_CloseSession(session);
    for (Listed& c : candidates) {
      // Private keys are private objects on most tokens: without a login none is visible, and
      // then every certificate stays.
      const bool has_key = key_ids.empty() || c.key_id.empty() ||
                           std::find(key_ids.begin(), key_ids.end(), c.key_id) != key_ids.end();
      if (has_key && c.decoded->can_sign) listing.signers.push_back(std::move(c));
    }
  }
  // Ordering by holder, then by fingerprint, keeps the list independent of slot and object order
  // even when two certificates carry the same name.
  std::sort(listing.signers.begin(), listing.signers.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.decoded->holder, a.decoded->fingerprint) <
           std::tie(b.decoded->holder, b.decoded->fingerprint);
  });
  return listing;
}

// The slots with a token, a session, the login, the key search by CKA_ID, the signature (length
// first), the logout and the close.
Bytes BareOperation::sign(const Listed& certificate, const Bytes& data) {
  const auto slots = token_slots(f_);
  if (slots.empty()) return {};
  CK_SESSION_HANDLE session;
  if (f_->C_OpenSession(slots.front(), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return {};
  Bytes signature;
  // A refused login goes straight to the close and leaves the signature empty, which run() reports
  // as "signing failed".
  if (f_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_.data()), pin_.size()) ==
      CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // A copy, because the search template takes a pointer to non-const data.
    Bytes id = certificate.key_id;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    const auto keys = find_objects(f_, session, match, 2);
    if (!keys.empty()) {
      // This mechanism hashes the input itself, so `data` goes in whole and not as a digest.
      CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
      f_->C_SignInit(session, &mechanism, keys.front());
      auto* input = const_cast<CK_BYTE*>(data.data());
      CK_ULONG length = 0;
      // With a null buffer the call only reports the length needed and leaves the operation
      // active, so the second call needs no new C_SignInit.
      f_->C_Sign(session, input, data.size(), nullptr, &length);
      signature.resize(length);
      if (f_->C_Sign(session, input, data.size(), signature.data(), &length) != CKR_OK) {
        signature.clear();
      }
      signature.resize(length);
    }
    f_->C_Logout(session);
  }
  f_->C_CloseSession(session);
  return signature;
}

std::string BareOperation::run(const std::string& origin, const std::string& token,
                               const std::string& certificate_id) {
  using Clock = std::chrono::steady_clock;
  // Five time points bound four steps: step i lasts from at[i] to at[i + 1], so "choose" is at[3]
  // - at[2].
  std::array<Clock::time_point, kSteps.size() + 1> at;
  at[0] = Clock::now();
  const std::string base = origin + "/api/signing-agent/requests/" + token;
  Http http(anchors_.get(), ca_file_, ca_dir_, user_agent_);

  const nlohmann::json request = http.get(base);
  if (member(request, "request_id").empty()) return "fetch failed";
  at[1] = Clock::now();

  // The list the user chooses from.
  const std::time_t now = std::time(nullptr);
  std::size_t shown = 0;
  // Adding up the lengths makes use of every display text, and a sum of zero also covers an empty
  // list.
  for (const Listed& c : list().signers) shown += c.decoded->display(now).size();
  if (shown == 0) return "no certificate";
  at[2] = Clock::now();

  // The choice lists again and takes the chosen one with its issuers.
  Listing listing = list();
  const auto chosen =
      std::find_if(listing.signers.begin(), listing.signers.end(),
                   [&](const Listed& c) { return c.decoded->fingerprint == certificate_id; });
  if (chosen == listing.signers.end()) return "certificate not found";
  std::vector<const Decoded*> authorities;
  // These pointers borrow from `listing`, which must outlive the chain built from them.
  for (const auto& a : listing.authorities) authorities.push_back(a.get());
  nlohmann::json chain = nlohmann::json::array();
  for (const Decoded* issuer : issuers(*chosen->decoded, authorities)) {
    chain.push_back(pem(issuer->der));
  }
  const nlohmann::json choice = {{"certificate", pem(chosen->der)}, {"chain", std::move(chain)}};
  const nlohmann::json prepared = http.post(base + "/certificate", choice.dump());
  // sign() knows a single mechanism, so any other algorithm, like a failed POST, ends the
  // operation here.
  if (member(prepared, "signature_algorithm") != "RSA_SHA256") return "certificate refused";
  const Bytes to_sign = unbase64(member(prepared, "bytes_to_sign"));
  if (to_sign.empty()) return "no bytes to sign";
  at[3] = Clock::now();

  const Bytes signature = sign(*chosen, to_sign);
  if (signature.empty()) return "signing failed";
  const nlohmann::json body = {{"signature_value", base64(signature)}};
  const nlohmann::json completed = http.post(base + "/signature", body.dump());
  at[4] = Clock::now();
  // Reached only after all four steps, so an early return adds no times and the four series stay
  // the same length.
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    step_ms[i].push_back(std::chrono::duration<double, std::milli>(at[i + 1] - at[i]).count());
  }
  return member(completed, "status");
}

}  // namespace korvel_bench
