#pragma once

// The fake PKCS#11 module (tools/fake-pkcs11) as the tests drive it, and throw-away keys and
// certificates for it.

#include <filesystem>
#include <optional>
#include <string>

namespace korvel_sign_core::testing {

// Keeps the fake module loaded (the provider shares this instance) and configures it.
class FakeModule {
 public:
  explicit FakeModule(std::filesystem::path path);
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Replaces the module's whole state; throws when the text does not parse.
  void configure(const std::string& config) const;
  unsigned long counter(const std::string& name) const;
  void set_present(unsigned long slot, bool present) const;

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
};

}  // namespace korvel_sign_core::testing

namespace korvel_sign_core::testing {

// Throw-away keys and certificates for the fake module, made once per process and written to
// files the module reads: a root and an intermediate authority, and leaf certificates.
struct FakePki {
  std::filesystem::path dir;
  // DER files.
  std::filesystem::path root, intermediate, alice, bob, carol_no_signing, dave, garbage;
  // PEM private keys: alice's, bob's and a third RSA key that matches no certificate.
  std::filesystem::path alice_key, bob_key, stray_key;
};
const FakePki& fake_pki();

}  // namespace korvel_sign_core::testing
