// A fake PKCS#11 module for tests. Signs with RSA keys through OpenSSL. See fake_pkcs11.h.

#include "fake_pkcs11.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Lets the shared_ptr made in read_key release the key through OpenSSL once the last copy of its
// Object is gone.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate or private key on a token. An empty optional means that the token lacks the
// attribute, which GetAttributeValue reports differently from a value of zero length.
struct Object {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  std::optional<Bytes> value, id, label, modulus;
  // The object is still found by a search, but reading its attributes fails.
  bool broken = false;
  bool visible_without_login = true;
  std::shared_ptr<EVP_PKEY> key;
};

// Holds both what the configuration asked for and what changes while the module runs (presence,
// login, call count), so a new configuration resets the two together.
struct Slot {
  CK_SLOT_ID id = 1;
  std::string label = "Fake", manufacturer = "Korvel Fake", model = "fake", serial;
  bool present = true, initialized = true, final_try = false, locked = false, already = false;
  bool sha256 = true, open_fails = false, logged_in = false;
  std::string token_info = "ok";  // ok, fail, or fail_later (every call after the first)
  int info_calls = 0, find_delay_ms = 0;
  bool final_try_now = false;
  // `remove_at` is compared in enter() with the name passed there, which has no "C_" prefix:
  // "Sign", not "C_Sign".
  std::string pin = "1234", remove_at;
  int sign_delay_ms = 0;
  // Objects are only added while parsing, so a handle keeps its meaning until the next
  // configuration, and 0 is never a valid one.
  std::vector<Object> objects;  // handle = index + 1
};

// `found` holds the matches not yet handed out, and a set `mechanism` means that a signature has
// been started and not finished.
struct Session {
  CK_SLOT_ID slot;
  std::vector<CK_OBJECT_HANDLE> found;
  bool finding = false;
  std::optional<CK_MECHANISM_TYPE> mechanism;
  CK_OBJECT_HANDLE key = 0;
};

// Everything the module remembers. It is replaced as a whole on configuration, so counters,
// sessions and logins never carry over from one test setup to the next.
struct State {
  std::string init = "ok", getinterface = "v3";
  int init_delay_ms = 0;  // C_Initialize takes this long (a driver that hangs)
  bool initialized = false;
  std::vector<Slot> slots;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  // Handles count up from 1 and closing a session does not free its number, so a stale handle
  // cannot reach a newer session.
  CK_SESSION_HANDLE next_session = 1;
  unsigned long max_open = 0;
  std::map<std::string, unsigned long> calls;
  std::vector<std::string> null_entries;
};

std::mutex g_mutex;
State g_state;
// Callers receive the address of this table, so build_tables rewrites it in place: a pointer
// fetched earlier stays valid and sees the new entries.
CK_FUNCTION_LIST g_table;
struct Table3 {  // a 3.0 table begins with the 2.x layout; the 3.0 additions are left null
  CK_FUNCTION_LIST base;
  void* additions[24];
} g_table3;

// The pointer leads into g_state.slots, so it must not be kept across a reconfiguration, which
// replaces that vector.
Slot* find_slot(CK_SLOT_ID id) {
  for (Slot& s : g_state.slots) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// Counts the call and pulls the token when the test asked for it at this function.
CK_RV enter(const char* function, Slot* slot) {
  // Counted before the presence check, so calls that fail because the token is gone show up in the
  // counters too.
  ++g_state.calls[function];
  if (slot == nullptr) return CKR_OK;
  if (!slot->present) return CKR_DEVICE_REMOVED;
  // The setting is not cleared: if the test puts the token back, the next call of the same
  // function pulls it again. Sessions stay in the map and answer CKR_DEVICE_REMOVED meanwhile.
  if (slot->remove_at == function) {
    slot->present = false;
    slot->logged_in = false;
    return CKR_DEVICE_REMOVED;
  }
  return CKR_OK;
}

// A macro and not a function, because the lock has to last until the end of the calling function
// and the checks must return from it. Calls made before Initialize return early and are not
// counted.
#define ENTER_SLOT(name, slot_ptr)                               \
  std::lock_guard lock(g_mutex);                                 \
  if (!g_state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED; \
  Slot* slot = (slot_ptr);                                       \
  if (CK_RV rv_ = enter(name, slot); rv_ != CKR_OK) return rv_;

// Expects the caller's session handle to be named `h`, and leaves `session` and `slot` declared
// for the body. An unknown handle returns before the call is counted.
#define ENTER_SESSION(name)                                             \
  std::lock_guard lock(g_mutex);                                        \
  if (!g_state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;        \
  auto it_ = g_state.sessions.find(h);                                  \
  if (it_ == g_state.sessions.end()) return CKR_SESSION_HANDLE_INVALID; \
  Session& session = it_->second;                                       \
  Slot* slot = find_slot(session.slot);                                 \
  if (CK_RV rv_ = enter(name, slot); rv_ != CKR_OK) return rv_;

// PKCS#11 text fields are filled with blanks and have no terminating null. Longer text is cut: a
// 40-character label keeps its first 32 characters.
void pad(unsigned char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// "-" stands for an absent attribute, while an empty string gives one that is present with no
// bytes. "01ff" becomes the two bytes 0x01 and 0xff; an odd last digit is dropped.
std::optional<Bytes> hex_or_absent(const std::string& v) {
  if (v == "-") return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(v.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Configuration words are split at white space, so a space is written as an underscore: "My_Token"
// is read as "My Token".
std::optional<Bytes> text_or_absent(std::string v) {
  if (v == "-") return std::nullopt;
  std::replace(v.begin(), v.end(), '_', ' ');
  return Bytes(v.begin(), v.end());
}

// A file that cannot be opened gives an empty result and no error, so a certificate with a wrong
// path has a value of zero length.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tests as null both when the file cannot be opened and when it holds no readable PEM key; parse
// turns either into a failure.
std::shared_ptr<EVP_PKEY> read_key(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return std::shared_ptr<EVP_PKEY>(key, KeyFree{});
}

// Big-endian without leading zeros, so a 2048-bit key gives 256 bytes. A key that is not RSA has
// no such parameter and gives nothing. OpenSSL allocates `n` here, hence the BN_free.
std::optional<Bytes> modulus_of(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    return std::nullopt;
  }
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

// Each line is a kind followed by name=value words; blank lines are skipped and unknown names
// ignored. A failure can leave `state` half filled, so callers pass a fresh State and install it
// only on success.
bool parse(const char* config, State& state) {
  std::istringstream lines(config);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, word;
    if (!(words >> kind)) continue;
    std::map<std::string, std::string> kv;
    while (words >> word) {
      auto eq = word.find('=');
      // Splits at the first "=", so a value may itself contain one. When a name is repeated on a
      // line, the last value wins.
      if (eq == std::string::npos) return false;
      kv[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // Only "1" turns a flag on; other text turns it off, and the fallback applies just when the
    // name is missing.
    auto flag = [&](const char* name, bool fallback) {
      return kv.count(name) ? kv[name] == "1" : fallback;
    };
    if (kind == "module") {
      if (kv.count("init")) state.init = kv["init"];
      if (kv.count("init_delay_ms")) state.init_delay_ms = std::stoi(kv["init_delay_ms"]);
      if (kv.count("getinterface")) state.getinterface = kv["getinterface"];
      // Takes one function name per line; several module lines add up.
      if (kv.count("null")) state.null_entries.push_back(kv["null"]);
    } else if (kind == "slot") {
      Slot s;
      s.id = std::stoul(kv.count("id") ? kv["id"] : "1");
      if (kv.count("label")) {
        const Bytes label = *text_or_absent(kv["label"]);
        s.label.assign(label.begin(), label.end());
      }
      for (auto [key, field] : {std::pair{"manufacturer", &s.manufacturer},
                                std::pair{"model", &s.model}, std::pair{"serial", &s.serial}}) {
        if (kv.count(key)) {
          const Bytes text = *text_or_absent(kv[key]);
          field->assign(text.begin(), text.end());
        }
      }
      if (kv.count("pin")) s.pin = kv["pin"];
      if (kv.count("remove_at")) s.remove_at = kv["remove_at"];
      if (kv.count("sign_delay_ms")) s.sign_delay_ms = std::stoi(kv["sign_delay_ms"]);
      s.present = flag("present", true);
      s.initialized = flag("initialized", true);
      // final_try=1: the next wrong PIN brings the token to its final try; final_try=now: it is
      // there already, before any login.
      s.final_try_now = kv.count("final_try") && kv["final_try"] == "now";
      s.final_try = s.final_try_now || flag("final_try", false);
      s.locked = flag("locked", false);
      s.already = flag("already", false);
      s.sha256 = flag("sha256", true);
      // A missing name reads as an empty string here, so opening sessions works unless the line
      // says open=fail.
      s.open_fails = kv["open"] == "fail";
      if (kv.count("tokeninfo")) s.token_info = kv["tokeninfo"];
      if (kv.count("find_delay_ms")) s.find_delay_ms = std::stoi(kv["find_delay_ms"]);
      // Derived from the id so that tokens can be told apart without configuring a serial: slot 3
      // gets "0003" and slot 12 gets "00012".
      if (!kv.count("serial")) s.serial = "000" + std::to_string(s.id);
      state.slots.push_back(s);
    } else if (kind == "cert" || kind == "key") {
      CK_SLOT_ID id = std::stoul(kv.count("slot") ? kv["slot"] : "1");
      // Objects attach to a slot declared on an earlier line, so the order of lines matters; an
      // undeclared slot makes the whole configuration fail.
      auto slot = std::find_if(state.slots.begin(), state.slots.end(),
                               [&](const Slot& s) { return s.id == id; });
      if (slot == state.slots.end()) return false;
      Object o;
      if (kv.count("id")) o.id = hex_or_absent(kv["id"]);
      if (kv.count("label")) o.label = text_or_absent(kv["label"]);
      if (kind == "cert") {
        o.cls = CKO_CERTIFICATE;
        // With value=0 the file is not read and the certificate has no CKA_VALUE at all.
        if (flag("value", true)) o.value = read_file(kv["der"]);
        o.broken = flag("broken", false);
      } else {
        o.cls = CKO_PRIVATE_KEY;
        o.key = read_key(kv["pem"]);
        if (!o.key) return false;
        o.visible_without_login = flag("public", false);
        // "0" hides the modulus and "padded" puts a zero byte in front, so a 2048-bit key reports
        // 257 bytes; other values give it as it is.
        const std::string m = kv.count("modulus") ? kv["modulus"] : "1";
        if (m != "0") o.modulus = modulus_of(o.key.get());
        if (m == "padded" && o.modulus) o.modulus->insert(o.modulus->begin(), 0);
      }
      // The order of cert and key lines fixes the handles: the first one for a slot gets handle 1,
      // the second handle 2.
      slot->objects.push_back(std::move(o));
    } else {
      return false;
    }
  }
  return true;
}

// ---- the Cryptoki functions ----

CK_RV Initialize(void* args) {
  int delay = 0;
  {
    std::lock_guard lock(g_mutex);
    ++g_state.calls["Initialize"];
    // Copied while the lock is held, since the sleep below runs without it and the state may be
    // replaced in between.
    delay = g_state.init_delay_ms;
  }
  // Outside the lock, so that the test can still read the counters meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard lock(g_mutex);
  auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
  // Accepts only callers that ask for operating system locking, supply no CreateMutex callback and
  // leave the reserved pointer null.
  if (a == nullptr || !(a->flags & CKF_OS_LOCKING_OK) || a->CreateMutex != nullptr ||
      a->pReserved != nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (g_state.init == "fail") return CKR_GENERAL_ERROR;
  // "already" acts as if other code in the process had initialised the module first. The flag is
  // still set, so later calls work in spite of the return code.
  if (g_state.initialized || g_state.init == "already") {
    g_state.initialized = true;
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  g_state.initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void* reserved) {
  std::lock_guard lock(g_mutex);
  ++g_state.calls["Finalize"];
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  if (!g_state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Only the flag changes. Sessions stay in the map, so the open_sessions counter still shows
  // those that the caller did not close.
  g_state.initialized = false;
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  // A null slot skips the presence and removal checks, as this call concerns no single token;
  // `remove_at` therefore has no effect here.
  ENTER_SLOT("GetSlotList", nullptr);
  (void)slot;
  std::vector<CK_SLOT_ID> ids;
  for (const Slot& s : g_state.slots) {
    if (!present || s.present) ids.push_back(s.id);
  }
  if (list == nullptr) {
    *count = ids.size();
    return CKR_OK;
  }
  // With two slots and room for one, the count is set to 2 and nothing is written to the list, so
  // the caller can retry with enough room.
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  if (find_slot(id) == nullptr) return CKR_SLOT_ID_INVALID;
  ENTER_SLOT("GetTokenInfo", find_slot(id));
  // Counted per slot and only once enter() has let the call through, so "fail_later" lets one call
  // succeed on each token before the errors begin.
  const int call = ++slot->info_calls;
  if (slot->token_info == "fail" || (slot->token_info == "fail_later" && call > 1)) {
    return CKR_DEVICE_ERROR;
  }
  *info = CK_TOKEN_INFO{};
  pad(info->label, sizeof info->label, slot->label);
  pad(info->manufacturerID, sizeof info->manufacturerID, slot->manufacturer);
  pad(info->model, sizeof info->model, slot->model);
  pad(info->serialNumber, sizeof info->serialNumber, slot->serial);
  // Built anew on each call, so a caller that asks again after a wrong PIN sees the final-try flag
  // that Login may have set.
  info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED |
                (slot->initialized ? CKF_TOKEN_INITIALIZED : 0) |
                (slot->final_try_now ? CKF_USER_PIN_FINAL_TRY : 0) |
                (slot->locked ? CKF_USER_PIN_LOCKED : 0);
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* h) {
  if (find_slot(id) == nullptr) return CKR_SLOT_ID_INVALID;
  ENTER_SLOT("OpenSession", find_slot(id));
  if (!(flags & CKF_SERIAL_SESSION)) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (slot->open_fails) return CKR_DEVICE_ERROR;
  *h = g_state.next_session++;
  // Stores the slot's id, which ENTER_SESSION looks up again on each call.
  g_state.sessions[*h] = Session{id, {}, false, std::nullopt, 0};
  // A high-water mark: opening two sessions, closing both and opening one leaves it at 2.
  g_state.max_open = std::max<unsigned long>(g_state.max_open, g_state.sessions.size());
  return CKR_OK;
}

// Does without ENTER_SESSION, so a session can still be closed after its token was pulled or the
// module finalised. The slot's login is left as it is.
CK_RV CloseSession(CK_SESSION_HANDLE h) {
  std::lock_guard lock(g_mutex);
  ++g_state.calls["CloseSession"];
  if (g_state.sessions.erase(h) == 0) return CKR_SESSION_HANDLE_INVALID;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, unsigned char* pin, CK_ULONG len) {
  ENTER_SESSION("Login");
  if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
  // As real modules do: a null PIN asks for the PIN pad, which these tokens do not have.
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  // Checked before the PIN, so a locked token refuses the right PIN too.
  if (slot->locked) return CKR_PIN_LOCKED;
  // Also comes before the PIN comparison: on a token that is already logged in, a wrong PIN gets
  // this same answer.
  if (slot->logged_in || slot->already) {  // `already`: logged in by an earlier user
    slot->logged_in = true;
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  // Exactly `len` bytes are compared, so the PIN needs no terminating null. A wrong PIN can raise
  // the final-try flag but never locks the token.
  if (std::string(reinterpret_cast<char*>(pin), len) != slot->pin) {
    if (slot->final_try) slot->final_try_now = true;
    return CKR_PIN_INCORRECT;
  }
  slot->logged_in = true;
  return CKR_OK;
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  ENTER_SESSION("Logout");
  (void)session;
  if (!slot->logged_in) return CKR_USER_NOT_LOGGED_IN;
  // Login belongs to the slot and not to the session, so this logs out the other sessions on the
  // token and hides its private objects from new searches.
  slot->logged_in = false;
  return CKR_OK;
}

// An object matches when it is visible and meets all `n` attributes; with `n` at 0, every visible
// object matches. Attribute types not handled below never match.
bool matches(const Slot& slot, const Object& o, CK_ATTRIBUTE* t, CK_ULONG n) {
  if (!o.visible_without_login && !slot.logged_in) return false;
  for (CK_ULONG i = 0; i < n; ++i) {
    const auto* v = static_cast<const unsigned char*>(t[i].pValue);
    Bytes wanted(v, v + t[i].ulValueLen);
    if (t[i].type == CKA_CLASS) {
      if (t[i].ulValueLen != sizeof(CK_OBJECT_CLASS) || std::memcmp(v, &o.cls, sizeof o.cls) != 0) {
        return false;
      }
    } else if (t[i].type == CKA_CERTIFICATE_TYPE) {
      // The requested certificate type is not compared; being a certificate is enough.
      if (o.cls != CKO_CERTIFICATE) return false;
    } else if (t[i].type == CKA_ID) {
      if (!o.id || *o.id != wanted) return false;
    } else {
      return false;
    }
  }
  return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
  ENTER_SESSION("FindObjectsInit");
  if (session.finding) return CKR_OPERATION_ACTIVE;
  session.found.clear();
  // The result is fixed here, so a login or logout during the search does not change which handles
  // FindObjects returns.
  for (std::size_t i = 0; i < slot->objects.size(); ++i) {
    if (matches(*slot, slot->objects[i], t, n)) session.found.push_back(i + 1);
  }
  session.finding = true;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  int delay = 0;
  {
    ENTER_SESSION("FindObjects");
    if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
    *count = std::min<CK_ULONG>(max, session.found.size());
    // Hands out the front of the list and then removes it: 12 matches with a `max` of 10 give 10,
    // 2 and then 0, the zero telling the caller to stop.
    std::copy_n(session.found.begin(), *count, out);
    session.found.erase(session.found.begin(), session.found.begin() + *count);
    delay = slot->find_delay_ms;
  }
  // The inner block has released the lock, so a slow search does not hold up other threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
  ENTER_SESSION("FindObjectsFinal");
  (void)slot;
  // Matches not fetched may remain in `found`; FindObjectsInit clears them before the next search.
  session.finding = false;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* t, CK_ULONG n) {
  ENTER_SESSION("GetAttributeValue");
  (void)session;
  if (object == 0 || object > slot->objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  const Object& o = slot->objects[object - 1];
  if (o.broken) return CKR_FUNCTION_FAILED;
  // One bad attribute does not stop the loop. For a certificate without a label, a request for
  // value and label fills in the value, marks the label unavailable and returns
  // CKR_ATTRIBUTE_TYPE_INVALID. With several errors, the last one is returned.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    const std::optional<Bytes>* v = nullptr;
    // The value exists only for certificates and the modulus only for private keys; asked of the
    // other class, both count as unavailable.
    if (t[i].type == CKA_VALUE && o.cls == CKO_CERTIFICATE) v = &o.value;
    if (t[i].type == CKA_ID) v = &o.id;
    if (t[i].type == CKA_LABEL) v = &o.label;
    if (t[i].type == CKA_MODULUS && o.cls == CKO_PRIVATE_KEY) v = &o.modulus;
    if (v == nullptr || !*v) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (t[i].pValue == nullptr) {
      // A null buffer asks for the length alone, the first half of the usual two-call read.
      t[i].ulValueLen = (*v)->size();
    } else if (t[i].ulValueLen < (*v)->size()) {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy((*v)->begin(), (*v)->end(), static_cast<unsigned char*>(t[i].pValue));
      t[i].ulValueLen = (*v)->size();
    }
  }
  return rv;
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  ENTER_SESSION("SignInit");
  if (!slot->logged_in) return CKR_USER_NOT_LOGGED_IN;
  if (key == 0 || key > slot->objects.size() || slot->objects[key - 1].cls != CKO_PRIVATE_KEY) {
    return CKR_KEY_HANDLE_INVALID;
  }
  // With sha256=0 the slot offers just CKM_RSA_PKCS, so the caller has to hash the data itself.
  const bool known = mechanism->mechanism == CKM_RSA_PKCS ||
                     (mechanism->mechanism == CKM_SHA256_RSA_PKCS && slot->sha256);
  if (!known || mechanism->pParameter != nullptr) return CKR_MECHANISM_INVALID;
  session.mechanism = mechanism->mechanism;
  session.key = key;
  return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE h, unsigned char* data, CK_ULONG len, unsigned char* sig,
           CK_ULONG* sig_len) {
  int delay = 0;
  {
    ENTER_SESSION("Sign");
    if (!session.mechanism) return CKR_OPERATION_NOT_INITIALIZED;
    if (data == nullptr || sig_len == nullptr) return CKR_ARGUMENTS_BAD;
    EVP_PKEY* key = slot->objects[session.key - 1].key.get();
    // The size of an RSA signature equals that of the modulus: 256 bytes for a 2048-bit key.
    const auto size = static_cast<CK_ULONG>(EVP_PKEY_get_size(key));
    // Neither a length query nor a short buffer ends the operation, so the caller can call Sign
    // again without another SignInit.
    if (sig == nullptr) {
      *sig_len = size;
      return CKR_OK;
    }
    if (*sig_len < size) {
      *sig_len = size;
      return CKR_BUFFER_TOO_SMALL;
    }
    std::size_t out = *sig_len;
    int ok = 0;
    if (*session.mechanism == CKM_SHA256_RSA_PKCS) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestSign(md, sig, &out, data, len) == 1;
      EVP_MD_CTX_free(md);
    } else {
      // No digest is set on this context, so the data is padded and signed as given; the caller
      // must already have wrapped its hash in a DigestInfo.
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
      ok = EVP_PKEY_sign_init(ctx) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_sign(ctx, sig, &out, data, len) == 1;
      EVP_PKEY_CTX_free(ctx);
    }
    // Reset before the result is checked, so a failed signature ends the operation as well and the
    // next one needs its own SignInit.
    session.mechanism.reset();
    if (!ok) return CKR_FUNCTION_FAILED;
    *sig_len = out;
    delay = slot->sign_delay_ms;
  }
  // Reached only after a successful signature, with the lock already released; length queries and
  // errors return without the delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return CKR_OK;
}

// Declared early because build_tables stores its address.
CK_RV GetFunctionList(CK_FUNCTION_LIST** list);

// Must run after g_state is replaced, since it reads `null_entries`. Functions not assigned here
// stay null.
void build_tables() {
  g_table = CK_FUNCTION_LIST{};
  g_table.version = {2, 40};
  g_table.C_Initialize = Initialize;
  g_table.C_Finalize = Finalize;
  g_table.C_GetFunctionList = GetFunctionList;
  g_table.C_GetSlotList = GetSlotList;
  g_table.C_GetTokenInfo = GetTokenInfo;
  g_table.C_OpenSession = OpenSession;
  g_table.C_CloseSession = CloseSession;
  g_table.C_Login = Login;
  g_table.C_Logout = Logout;
  g_table.C_FindObjectsInit = FindObjectsInit;
  g_table.C_FindObjects = FindObjects;
  g_table.C_FindObjectsFinal = FindObjectsFinal;
  g_table.C_GetAttributeValue = GetAttributeValue;
  g_table.C_SignInit = SignInit;
  g_table.C_Sign = Sign;
  // Only these four names have an effect; others are ignored.
  for (const std::string& name : g_state.null_entries) {
    if (name == "Initialize") g_table.C_Initialize = nullptr;
    if (name == "Login") g_table.C_Login = nullptr;
    if (name == "GetTokenInfo") g_table.C_GetTokenInfo = nullptr;
    if (name == "Sign") g_table.C_Sign = nullptr;
  }
  // Copied after the entries were cleared, so both tables lack the same functions and differ in
  // the version and the null additions.
  g_table3 = Table3{g_table, {}};
  g_table3.base.version = {3, 0};
}

// The tables are ready before any test configures the module.
[[maybe_unused]] const bool g_tables_built = (build_tables(), true);

// Loaded by another program (an end-to-end test runs the agent as its own process), the module
// takes its configuration from the file named by KORVEL_FAKE_PKCS11_CONFIG, once, when it is
// loaded. A file that cannot be read or does not parse leaves the module without slots.
bool configure_from_environment() {
  const char* path = std::getenv("KORVEL_FAKE_PKCS11_CONFIG");
  if (path == nullptr || *path == '\0') return false;
  const Bytes text = read_file(path);
  State fresh;
  if (!parse(std::string(text.begin(), text.end()).c_str(), fresh)) return false;
  g_state = std::move(fresh);
  build_tables();
  return true;
}
// Globals in one source file are initialised in order of definition, so the state and the default
// tables exist by the time this runs.
[[maybe_unused]] const bool g_configured_from_environment = configure_from_environment();

// Works before Initialize, as callers need the table to reach that function, and is not counted.
CK_RV GetFunctionList(CK_FUNCTION_LIST** list) {
  std::lock_guard lock(g_mutex);
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_table;
  return CKR_OK;
}

}  // namespace

extern "C" {

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  return GetFunctionList(list);
}

#ifdef FAKE_PKCS11_V3
// Has the same layout as CK_INTERFACE from PKCS#11 3.0.
struct FakeInterface {
  unsigned char* name;
  void* functions;
  CK_FLAGS flags;
};

CK_RV C_GetInterface(unsigned char* name, CK_VERSION* version, FakeInterface** out, CK_FLAGS) {
  static unsigned char kName[] = "PKCS 11";
  static FakeInterface iface;
  std::lock_guard lock(g_mutex);
  // Answers only the request for the default interface, with neither a name nor a version.
  if (name != nullptr || version != nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  if (g_state.getinterface == "fail") return CKR_FUNCTION_FAILED;
  // The structure is static because the caller keeps a pointer to it. "v2" offers the 2.40 table
  // through the 3.0 entry point; values other than "v2" and "fail" give the 3.0 table.
  iface = FakeInterface{
      kName,
      g_state.getinterface == "v2" ? static_cast<void*>(&g_table) : static_cast<void*>(&g_table3),
      0};
  *out = &iface;
  return CKR_OK;
}
#endif

int fake_pkcs11_configure(const char* config) {
  std::lock_guard lock(g_mutex);
  State fresh;
  // On failure the previous state and tables stay in force. On success the module is uninitialised
  // again, with no sessions and all counters at zero.
  if (!parse(config, fresh)) return -1;
  g_state = std::move(fresh);
  build_tables();
  return 0;
}

unsigned long fake_pkcs11_counter(const char* name) {
  std::lock_guard lock(g_mutex);
  const std::string n(name);
  if (n == "open_sessions") return g_state.sessions.size();
  if (n == "max_open_sessions") return g_state.max_open;
  if (n == "logged_in") {
    return static_cast<unsigned long>(std::count_if(g_state.slots.begin(), g_state.slots.end(),
                                                    [](const Slot& s) { return s.logged_in; }));
  }
  // "calls:Sign" looks up "Sign", the name that the function gave when it counted itself. A
  // function not called yet reads as 0, as does an unknown counter name.
  if (n.rfind("calls:", 0) == 0) return g_state.calls[n.substr(6)];
  return 0;
}

int fake_pkcs11_set_present(unsigned long id, int present) {
  std::lock_guard lock(g_mutex);
  Slot* slot = find_slot(id);
  if (slot == nullptr) return -1;
  slot->present = present != 0;
  // Pulling the token ends its login, and putting it back does not restore it. Sessions opened
  // before become usable again, but need a new Login to sign.
  if (!slot->present) slot->logged_in = false;
  return 0;
}

}  // extern "C"
