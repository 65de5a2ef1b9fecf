// Listing and signing through Pkcs11Provider against the same PKCS#11 calls made directly, on a
// throw-away SoftHSM2 token holding 100 certificates (the fixture token plus 96 more leaf
// certificates for its first key).
//
//   bench_pkcs11 [benchmark flags]     needs softhsm2-util, pkcs11-tool and openssl

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel_sign_core/pkcs11/provider.hpp"

namespace {

namespace fs = std::filesystem;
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

struct Setup {
  fs::path dir;
  std::map<std::string, std::string> env;
  void* library = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SLOT_ID slot = 0;
  std::string pin;
  std::shared_ptr<Pkcs11Provider> provider;
  CertificateRef signer;
};

// Issues `count` more leaf certificates for the token's first key, from the fixture's intermediate
// authority, and writes them onto the token with that key's CKA_ID.
void add_certificates(Setup& s, int count) {
  FILE* kf = std::fopen((s.dir / "ca/intermediate.key").c_str(), "r");
  EVP_PKEY* ca_key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  FILE* cf = std::fopen((s.dir / "ca/intermediate.pem").c_str(), "r");
  X509* ca = PEM_read_X509(cf, nullptr, nullptr, nullptr);
  std::fclose(cf);
  FILE* pf = std::fopen((s.dir / "ca/key-01.pub.pem").c_str(), "r");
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

fs::path g_bench_dir;  // removed at exit

Setup& setup() {
  static Setup* s = [] {
    auto* setup = new Setup();
    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    setup->dir = pattern;
    const std::string command =
        std::string("'") + KORVEL_TOKEN_FIXTURE + "' '" + setup->dir.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("token fixture failed");
    std::ifstream env(setup->dir / "fixture.env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) setup->env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    setenv("SOFTHSM2_CONF", setup->env["SOFTHSM2_CONF"].c_str(), 1);
    setup->pin = setup->env["KORVEL_FIXTURE_PIN"];

    // The bare side shares the module instance with the provider.
    const std::string module = setup->env["KORVEL_FIXTURE_MODULE"];
    setup->library = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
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

    setup->provider = std::make_shared<Pkcs11Provider>(
        std::vector<DiscoveredModule>{{module, "SoftHSM2", true}}, std::vector<MissingModule>{});
    auto listed = setup->provider->list_certificates();
    if (!listed) throw std::runtime_error("listing failed: " + listed.error().message());
    g_bench_dir = setup->dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_bench_dir, ec);
    });
    std::fprintf(stderr, "token ready: %zu signing certificates listed\n", listed->size());
    for (const auto& c : *listed) {
      if (c.id == setup->env["KORVEL_FIXTURE_PF_FINGERPRINT"]) setup->signer = c;
    }
    return setup;
  }();
  return *s;
}

// ---- listing ----

void BM_ProviderList(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto listed = s.provider->list_certificates();
    if (!listed) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

// A provider that has not listed before: every certificate is parsed.
void BM_ProviderListFirst(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    Pkcs11Provider fresh(s.provider->modules(), {});
    auto listed = fresh.list_certificates();
    if (!listed) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

// The same calls: slots with a token, their token information, then per slot the label, a
// session, the certificate search, one two-call attribute request per certificate, the private
// key search with a CKA_ID read per key, and the close.
void BM_BareList(benchmark::State& state) {
  Setup& s = setup();
  CK_FUNCTION_LIST* f = s.f;
  for (auto _ : state) {
    std::size_t bytes = 0;
    CK_ULONG n = 0;
    f->C_GetSlotList(CK_TRUE, nullptr, &n);
    std::vector<CK_SLOT_ID> slots(n);
    f->C_GetSlotList(CK_TRUE, slots.data(), &n);
    CK_TOKEN_INFO info;
    for (CK_SLOT_ID slot : slots) f->C_GetTokenInfo(slot, &info);
    for (CK_SLOT_ID slot : slots) {
      f->C_GetTokenInfo(slot, &info);
      CK_SESSION_HANDLE session;
      f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE type = CKC_X_509;
      CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
      std::vector<CK_OBJECT_HANDLE> handles;
      f->C_FindObjectsInit(session, match, 2);
      CK_OBJECT_HANDLE batch[10];
      CK_ULONG got = 0;
      while (f->C_FindObjects(session, batch, 10, &got) == CKR_OK && got > 0) {
        handles.insert(handles.end(), batch, batch + got);
      }
      f->C_FindObjectsFinal(session);
      for (CK_OBJECT_HANDLE h : handles) {
        CK_ATTRIBUTE t[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
        f->C_GetAttributeValue(session, h, t, 3);
        std::vector<unsigned char> value(t[0].ulValueLen), id(t[1].ulValueLen),
            label(t[2].ulValueLen);
        t[0].pValue = value.data();
        t[1].pValue = id.data();
        t[2].pValue = label.data();
        f->C_GetAttributeValue(session, h, t, 3);
        bytes += value.size();
      }
      CK_OBJECT_CLASS key_cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE key_match[] = {{CKA_CLASS, &key_cls, sizeof key_cls}};
      f->C_FindObjectsInit(session, key_match, 1);
      while (f->C_FindObjects(session, batch, 10, &got) == CKR_OK && got > 0) {
      }
      f->C_FindObjectsFinal(session);
      f->C_CloseSession(session);
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// ---- signing ----

const Bytes kData(4096, 0x5a);

void BM_ProviderSign(benchmark::State& state) {
  Setup& s = setup();
  const SecretString pin(s.pin);
  for (auto _ : state) {
    auto signature = s.provider->sign(s.signer, pin, kData);
    if (!signature) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}

void BM_BareSign(benchmark::State& state) {
  Setup& s = setup();
  CK_FUNCTION_LIST* f = s.f;
  std::string pin = s.pin;
  for (auto _ : state) {
    CK_SESSION_HANDLE session;
    f->C_OpenSession(s.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    unsigned char id = 0x01;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE key[10];
    CK_ULONG got = 0;
    f->C_FindObjectsInit(session, match, 2);
    f->C_FindObjects(session, key, 10, &got);
    f->C_FindObjectsFinal(session);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    f->C_SignInit(session, &mechanism, key[0]);
    CK_ULONG length = 0;
    auto* data = const_cast<unsigned char*>(kData.data());
    f->C_Sign(session, data, kData.size(), nullptr, &length);
    Bytes signature(length);
    if (f->C_Sign(session, data, kData.size(), signature.data(), &length) != CKR_OK) {
      state.SkipWithError("signing failed");
    }
    f->C_Logout(session);
    f->C_CloseSession(session);
    benchmark::DoNotOptimize(signature);
  }
}

BENCHMARK(BM_ProviderList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ProviderListFirst)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_BareList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ProviderSign)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_BareSign)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
