#pragma once

// A throw-away SoftHSM2 token for tests, made by tools/token-fixture/make-token.sh in a fresh
// temporary folder that is removed again with the object.
//
//   std::string why;
//   auto token = korvel_test::TokenFixture::make(why);
//   if (!token) GTEST_SKIP() << why;             // SoftHSM2 or OpenSC tools not installed
//   setenv("SOFTHSM2_CONF", token->softhsm2_conf().c_str(), 1);  // before loading the module
//
// The token (label token_label(), user PIN pin()) holds two RSA-2048 key pairs made on the token
// and their certificates with the same CKA_ID: pf() (an e-CPF) and pj() (an e-CNPJ), both issued
// by an intermediate CA whose certificate, like the root's, is on the token too (ids a1 and a0).
// Private keys are private objects; certificates and public keys are public.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scoped_env.hpp"

namespace korvel_test {

class TokenFixture {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Certificate {
    Bytes id;                 // CKA_ID on the token (of the certificate and of its key pair)
    std::string label;        // CKA_LABEL of the certificate and of its keys
    std::string fingerprint;  // SHA-256 of der, 64 lower-case hexadecimal digits
    Bytes der;
  };

  // Runs the script. Returns null with `why` set when the tools it needs are not installed;
  // throws std::runtime_error (with the script's output) when the script fails.
  static std::unique_ptr<TokenFixture> make(std::string& why);

  TokenFixture(const TokenFixture&) = delete;
  TokenFixture& operator=(const TokenFixture&) = delete;

  const std::filesystem::path& dir() const noexcept { return dir_.path(); }
  // A value of the script's fixture.env; empty when absent.
  std::string value(std::string_view key) const;

  std::string softhsm2_conf() const { return value("SOFTHSM2_CONF"); }
  std::filesystem::path module() const { return value("KORVEL_FIXTURE_MODULE"); }
  std::string pin() const { return value("KORVEL_FIXTURE_PIN"); }
  std::string token_label() const { return value("KORVEL_FIXTURE_TOKEN_LABEL"); }
  const Certificate& pf() const noexcept { return pf_; }
  const Certificate& pj() const noexcept { return pj_; }
  const Certificate& intermediate() const noexcept { return intermediate_; }
  const Certificate& root() const noexcept { return root_; }

  // Runs a program (looked up in PATH) with SOFTHSM2_CONF set to this token's configuration,
  // standard output and error going to `output`. Returns its exit status, or -1.
  int run(const std::vector<std::string>& argv, const std::filesystem::path& output) const;

 private:
  TokenFixture() : dir_("korvel-token") {}
  Certificate certificate(std::string_view prefix) const;

  korvel_sign_core::testing::TempDir dir_;
  std::map<std::string, std::string, std::less<>> values_;
  Certificate pf_, pj_, intermediate_, root_;
};

// Runs a program (looked up in PATH) with extra environment variables, standard output and
// error going to `output`. Returns its exit status, or -1 when it could not run or was killed.
int run_program(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& extra_env,
                const std::filesystem::path& output);

// The bytes of a file; throws std::runtime_error when it cannot be read.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace korvel_test
