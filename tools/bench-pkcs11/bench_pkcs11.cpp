// Listing and signing through Pkcs11Provider against the same PKCS#11 calls and the same
// certificate decoding written out by hand, on a throw-away SoftHSM2 token holding 100
// certificates (the fixture token plus 96 more leaf certificates for its first key).
//
//   bench_pkcs11 [rounds]     needs softhsm2-util, pkcs11-tool and openssl
//
// Three comparisons, each provider/bare:
//   first listing   a fresh provider (nothing parsed yet) against the bare calls that also parse
//                   every certificate once;
//   cached listing  the provider's second listing (its certificates already parsed) against the
//                   bare calls without parsing;
//   signing         a signature against the same session, login, key search and signing calls.
// The two arms of a comparison run alternately, a batch each, in every round (their order swapped
// from round to round), so that drift of the machine falls on both; each round gives one ratio,
// and the program prints the minimum, median and maximum of the ratios.

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_pkcs11.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/x509.hpp"

namespace {

namespace fs = std::filesystem;
using korvel_bench::find_objects;
using korvel_bench::read_attributes;
using korvel_bench::token_slots;
using korvel_sign_core::Bytes;
using korvel_sign_core::CertificateRef;
using korvel_sign_core::SecretString;
using korvel_sign_core::pkcs11::DiscoveredModule;
using korvel_sign_core::pkcs11::MissingModule;
using korvel_sign_core::pkcs11::Pkcs11Provider;

constexpr int kExtraCertificates = 96;

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rv));
}

// The throw-away folder of the token, removed at the end.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

struct Setup {
  TempFolder dir;
  std::map<std::string, std::string> env;
  void* library = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  std::string pin;
  std::vector<DiscoveredModule> modules;
  std::shared_ptr<Pkcs11Provider> provider;
  CertificateRef signer;
};

// Issues `count` more leaf certificates for the token's first key, from the fixture's intermediate
// authority, and writes them onto the token with that key's CKA_ID.
void add_certificates(Setup& s, int count) {
  FILE* kf = std::fopen((s.dir.path / "ca/intermediate.key").c_str(), "r");
  EVP_PKEY* ca_key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  FILE* cf = std::fopen((s.dir.path / "ca/intermediate.pem").c_str(), "r");
  X509* ca = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  FILE* pf = std::fopen((s.dir.path / "ca/key-01.pub.pem").c_str(), "r");
  EVP_PKEY* leaf_key = PEM_read_PUBKEY(pf, nullptr, nullptr, nullptr);
  std::fclose(pf);
  if (ca_key == nullptr || ca == nullptr || leaf_key == nullptr) {
    throw std::runtime_error("cannot read the fixture's authority");
  }

  CK_SESSION_HANDLE session;
  check(s.f->C_OpenSession(s.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
  check(s.f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(s.pin.data()), s.pin.size()),
        "C_Login");
  for (int i = 0; i < count; ++i) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1000 + i);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME* name = X509_NAME_new();
    const std::string cn = "TITULAR " + std::to_string(1000 + i) + ":12345678909";
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    X509_set_pubkey(cert, leaf_key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
          std::pair{NID_key_usage, "critical,digitalSignature,nonRepudiation"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, ca_key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    unsigned char id = 0x01;
    std::string label = "Titular " + std::to_string(i);
    CK_ATTRIBUTE t[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VALUE, der, static_cast<CK_ULONG>(len)},
        {CKA_ID, &id, 1},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_SUBJECT, nullptr, 0},
    };
    unsigned char* subject = nullptr;
    const int subject_len = i2d_X509_NAME(name, &subject);
    t[6].pValue = subject;
    t[6].ulValueLen = static_cast<CK_ULONG>(subject_len);
    CK_OBJECT_HANDLE object;
    check(s.f->C_CreateObject(session, t, 7, &object), "C_CreateObject");
    OPENSSL_free(subject);
    OPENSSL_free(der);
    X509_NAME_free(name);
    X509_free(cert);
  }
  s.f->C_Logout(session);
  s.f->C_CloseSession(session);
  EVP_PKEY_free(leaf_key);
  EVP_PKEY_free(ca_key);
  X509_free(ca);
}

std::unique_ptr<Setup> make_setup() {
  auto setup = std::make_unique<Setup>();
  const std::string command =
      std::string("'") + KORVEL_TOKEN_FIXTURE + "' '" + setup->dir.path.string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("token fixture failed");
  std::ifstream env(setup->dir.path / "fixture.env");
  for (std::string line; std::getline(env, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) setup->env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  setenv("SOFTHSM2_CONF", setup->env["SOFTHSM2_CONF"].c_str(), 1);
  setup->pin = setup->env["KORVEL_FIXTURE_PIN"];

  // The bare side initialises the module first; every provider then shares that instance (its
  // C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED, so no provider finalises it).
  const std::string module = setup->env["KORVEL_FIXTURE_MODULE"];
  setup->library = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (setup->library == nullptr) throw std::runtime_error("cannot load " + module);
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(setup->library, "C_GetFunctionList"));
  check(get(&setup->f), "C_GetFunctionList");
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  check(setup->f->C_Initialize(&args), "C_Initialize");
  CK_ULONG count = 0;
  check(setup->f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  check(setup->f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info;
    if (setup->f->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED)) {
      setup->slot = slot;
    }
  }
  add_certificates(*setup, kExtraCertificates);

  setup->modules = {{module, "SoftHSM2", true}};
  setup->provider = std::make_shared<Pkcs11Provider>(setup->modules, std::vector<MissingModule>{});
  auto listed = setup->provider->list_certificates();
  if (!listed) throw std::runtime_error("listing failed: " + listed.error().message());
  std::fprintf(stderr, "token ready: %zu signing certificates listed\n", listed->size());
  for (const auto& c : *listed) {
    if (c.id == setup->env["KORVEL_FIXTURE_PF_FINGERPRINT"]) setup->signer = c;
  }
  if (setup->signer.id.empty()) throw std::runtime_error("the fixture's certificate is not listed");
  return setup;
}

// ---- the bare arms ----

// The provider's listing calls: the slots with a token and their token information, then per
// slot the label, a session, the certificate search, one two-call attribute request per
// certificate (value, id, label), the private key search with a two-call CKA_ID read per key, and
// the close. With `parse`, every certificate is parsed once, as a first listing must.
std::size_t bare_list(const Setup& s, bool parse) {
  CK_FUNCTION_LIST* f = s.f;
  std::size_t seen = 0;
  CK_TOKEN_INFO info;
  for (CK_SLOT_ID slot : token_slots(f)) {
    f->C_GetTokenInfo(slot, &info);
    CK_SESSION_HANDLE session;
    f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
    for (CK_OBJECT_HANDLE h : find_objects(f, session, match, 2)) {
      auto values = read_attributes(f, session, h, {CKA_VALUE, CKA_ID, CKA_LABEL});
      if (parse && korvel_sign_core::x509::parse(values[0])) ++seen;
      seen += values[0].size() > 0;
    }
    CK_OBJECT_CLASS key_cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE key_match[] = {{CKA_CLASS, &key_cls, sizeof key_cls}};
    for (CK_OBJECT_HANDLE key : find_objects(f, session, key_match, 1)) {
      seen += read_attributes(f, session, key, {CKA_ID})[0].size();
    }
    f->C_CloseSession(session);
  }
  return seen;
}

const Bytes kData(4096, 0x5a);

// The provider's signing calls: the slots with a token and their token information, a session,
// the login, the key search by CKA_ID, the signature (length first), the logout and the close.
Bytes bare_sign(const Setup& s) {
  CK_FUNCTION_LIST* f = s.f;
  CK_ULONG n = 0;
  f->C_GetSlotList(CK_TRUE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  f->C_GetSlotList(CK_TRUE, slots.data(), &n);
  CK_TOKEN_INFO info;
  for (CK_ULONG i = 0; i < n; ++i) f->C_GetTokenInfo(slots[i], &info);
  CK_SESSION_HANDLE session;
  f->C_OpenSession(s.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  std::string pin = s.pin;
  f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  Bytes id = s.signer.key_id;
  CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  const auto keys = find_objects(f, session, match, 2);
  Bytes signature;
  if (!keys.empty()) {
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    f->C_SignInit(session, &mechanism, keys.front());
    CK_ULONG length = 0;
    auto* data = const_cast<unsigned char*>(kData.data());
    f->C_Sign(session, data, kData.size(), nullptr, &length);
    signature.resize(length);
    if (f->C_Sign(session, data, kData.size(), signature.data(), &length) != CKR_OK) {
      signature.clear();
    }
  }
  f->C_Logout(session);
  f->C_CloseSession(session);
  return signature;
}

// ---- timing ----

using Clock = std::chrono::steady_clock;

// Milliseconds per run of `arm` over a batch of `batch` runs.
double time_batch(const std::function<void()>& arm, int batch) {
  const auto start = Clock::now();
  for (int i = 0; i < batch; ++i) arm();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / batch;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void compare(const char* name, const std::function<void()>& provider,
             const std::function<void()>& bare, int rounds, int batch) {
  provider();  // one untimed run of each arm
  bare();
  std::vector<double> ratios, provider_ms, bare_ms;
  for (int round = 0; round < rounds; ++round) {
    double p = 0, b = 0;
    if (round % 2 == 0) {
      p = time_batch(provider, batch);
      b = time_batch(bare, batch);
    } else {
      b = time_batch(bare, batch);
      p = time_batch(provider, batch);
    }
    provider_ms.push_back(p);
    bare_ms.push_back(b);
    ratios.push_back(p / b);
  }
  std::printf("%-15s provider %8.3f ms  bare %8.3f ms  ratio min %.3f  median %.3f  max %.3f\n",
              name, median(provider_ms), median(bare_ms),
              *std::min_element(ratios.begin(), ratios.end()), median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const auto setup = make_setup();
    const Setup& s = *setup;
    const SecretString pin(s.pin);
    std::size_t sink = 0;
    std::printf("%d rounds; medians per operation, ratios provider/bare per round\n", rounds);

    compare(
        "first listing",
        [&] {
          Pkcs11Provider fresh(s.modules, {});
          auto listed = fresh.list_certificates();
          if (!listed) throw std::runtime_error("listing failed");
          sink += listed->size();
        },
        [&] { sink += bare_list(s, true); }, rounds, 5);
    compare(
        "cached listing",
        [&] {
          auto listed = s.provider->list_certificates();
          if (!listed) throw std::runtime_error("listing failed");
          sink += listed->size();
        },
        [&] { sink += bare_list(s, false); }, rounds, 10);
    compare(
        "signing",
        [&] {
          auto signature = s.provider->sign(s.signer, pin, kData);
          if (!signature)
            throw std::runtime_error("signing failed: " + signature.error().message());
          sink += signature->size();
        },
        [&] {
          const Bytes signature = bare_sign(s);
          if (signature.empty()) throw std::runtime_error("bare signing failed");
          sink += signature.size();
        },
        rounds, 20);
    std::fprintf(stderr, "(%zu)\n", sink);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pkcs11: %s\n", e.what());
    return 1;
  }
}
