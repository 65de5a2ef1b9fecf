/*
 * Steers a loaded fake PKCS#11 module through control functions found by name, and builds a small
 * certificate hierarchy on disk for it. The module stays open as long as its wrapper lives, and
 * each control call looks its function up again. The hierarchy is made on the first request and
 * shared by the whole process: the root signs itself and the intermediate, and the intermediate
 * signs the leaves. Failures to load, configure or find something are thrown as
 * std::runtime_error.
 */
#include "pkcs11_fake.hpp"

#include <stdlib.h>

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "test_certs.hpp"

namespace korvel_sign_core::testing {
namespace {

// The control functions of tools/fake-pkcs11/fake_pkcs11.h (that header is not on the include path
// of every test that links this file).
using fake_pkcs11_configure_fn = int (*)(const char*);
using fake_pkcs11_counter_fn = unsigned long (*)(const char*);
using fake_pkcs11_set_present_fn = int (*)(unsigned long, int);

// The cast is unchecked, so `Fn` has to match the exported function's signature exactly.
template <class Fn>
Fn lookup(void* handle, const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) throw std::runtime_error(std::string("fake module lacks ") + name);
  return fn;
}

}  // namespace

FakeModule::FakeModule(std::filesystem::path path) : path_(std::move(path)) {
  // Loading a library that is already loaded yields the same instance with one more reference,
  // which is how state set here reaches a provider in the same process. RTLD_LOCAL keeps the
  // module's symbols from resolving those of other libraries.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
}

FakeModule::~FakeModule() {
  // Drops just this object's reference; the module stays loaded while another holder has it open.
  // The handle is not null here, as the constructor throws in that case.
  dlclose(handle_);
}

void FakeModule::configure(const std::string& config) const {
  if (lookup<fake_pkcs11_configure_fn>(handle_, "fake_pkcs11_configure")(config.c_str()) != 0) {
    throw std::runtime_error("fake module configuration does not parse:\n" + config);
  }
}

unsigned long FakeModule::counter(const std::string& name) const {
  return lookup<fake_pkcs11_counter_fn>(handle_, "fake_pkcs11_counter")(name.c_str());
}

void FakeModule::set_present(unsigned long slot, bool present) const {
  // `present` reaches the C function as 1 or 0; a result other than zero means that the slot was
  // not found.
  if (lookup<fake_pkcs11_set_present_fn>(handle_, "fake_pkcs11_set_present")(slot, present) != 0) {
    throw std::runtime_error("fake module has no such slot");
  }
}

}  // namespace korvel_sign_core::testing

namespace korvel_sign_core::testing {
namespace {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement, so the file can be
  // read as soon as the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

void write_der(const std::filesystem::path& path, const korvel_test::Bytes& der) {
  write_file(path, std::string(der.begin(), der.end()));
}

FakePki build_pki() {
  using korvel_test::CertSpec;
  using korvel_test::make_certificate;
  using korvel_test::TestKey;
  FakePki pki;
  // mkdtemp needs the six X at the end and overwrites them in place, so afterwards `pattern` holds
  // the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "korvel-pki-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  pki.dir = pattern;

  const TestKey root_key = TestKey::ec(), intermediate_key = TestKey::ec();
  CertSpec root;
  root.subject = {{"CN", "AC Raiz Fake"}};
  root.ca = true;
  root.key_usage = std::vector<int>{5};
  CertSpec intermediate;
  intermediate.subject = {{"CN", "AC Intermediaria Fake"}};
  intermediate.issuer = root.subject;
  intermediate.ca = true;
  intermediate.key_usage = std::vector<int>{5};
  intermediate.serial = {0x02};
  // The assignment stores the path in `pki` and passes it on in one step. The last argument is the
  // signing key: the root's own here, and the root's again for the intermediate.
  write_der(pki.root = pki.dir / "root.der", make_certificate(root, root_key, root_key));
  write_der(pki.intermediate = pki.dir / "intermediate.der",
            make_certificate(intermediate, intermediate_key, root_key));

  const TestKey alice_key = TestKey::rsa(1024), bob_key = TestKey::rsa(1024),
                stray_key = TestKey::rsa(1024);
  // Takes issuer name and signing key from the intermediate, so every leaf chains to it. An empty
  // `usage` leaves the key usage unset, as for Bob.
  auto leaf = [&](const char* cn, std::uint8_t serial, std::optional<std::vector<int>> usage,
                  const TestKey& key) {
    CertSpec spec;
    spec.subject = {{"CN", cn}};
    spec.issuer = intermediate.subject;
    spec.serial = {serial};
    spec.ca = false;
    spec.key_usage = std::move(usage);
    return make_certificate(spec, key, intermediate_key);
  };
  write_der(pki.alice = pki.dir / "alice.der",
            leaf("ALICE ALVES:11111111111", 0x10, std::vector<int>{0, 1}, alice_key));
  write_der(pki.bob = pki.dir / "bob.der", leaf("BOB BARROS", 0x11, std::nullopt, bob_key));
  // Carol's and Dave's certificates are both made over `stray_key`; they differ in name, serial
  // number and key usage.
  write_der(pki.carol_no_signing = pki.dir / "carol.der",
            leaf("CAROL CUNHA", 0x12, std::vector<int>{2}, stray_key));
  write_der(pki.dave = pki.dir / "dave.der",
            leaf("DAVE DIAS", 0x13, std::vector<int>{0}, stray_key));
  write_file(pki.garbage = pki.dir / "garbage.der", "not a certificate");
  // Only the leaf keys are written out. The authority keys end with this function, so further
  // certificates have to be issued here.
  write_file(pki.alice_key = pki.dir / "alice.pem", alice_key.private_pem());
  write_file(pki.bob_key = pki.dir / "bob.pem", bob_key.private_pem());
  write_file(pki.stray_key = pki.dir / "stray.pem", stray_key.private_pem());
  return pki;
}

}  // namespace

const FakePki& fake_pki() {
  // Built before `cleanup` and therefore destroyed after it, so the folder's path still exists
  // when the cleanup reads it.
  static const FakePki pki = build_pki();
  // Removed at exit.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      // The error_code overload reports failure without throwing, which a destructor must not do.
      std::filesystem::remove_all(pki.dir, ec);
    }
  } cleanup;
  return pki;
}

}  // namespace korvel_sign_core::testing
