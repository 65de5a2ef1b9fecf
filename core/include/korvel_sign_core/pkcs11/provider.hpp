#pragma once

// The signing provider that reaches tokens and smart cards through PKCS#11 modules.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvel_sign_core/error.hpp"
#include "korvel_sign_core/pkcs11/modules.hpp"
#include "korvel_sign_core/provider.hpp"
#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::pkcs11 {

namespace detail {
class ModuleContext;
class Initializations;
struct CertificateMemo;
}  // namespace detail

// One token as probing found it.
struct TokenSummary {
  std::filesystem::path module;
  std::string module_label;
  std::string label;
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::uint64_t slot = 0;
  std::uint64_t certificates = 0;  // X.509 certificates visible without login
  bool login_required = false;
  bool user_pin_locked = false;
  bool user_pin_final_try = false;
  bool user_pin_count_low = false;

  friend bool operator==(const TokenSummary&, const TokenSummary&) = default;
};

// A module or a slot that could not be probed.
struct TokenFailure {
  std::filesystem::path module;
  Error error;
};

using TokenEntry = std::variant<TokenSummary, TokenFailure>;

class Pkcs11Provider final : public SigningProvider {
 public:
  // The provider over the modules that discovery finds now, with `configured` the configured
  // module paths. Loads nothing and cannot fail.
  static std::shared_ptr<Pkcs11Provider> discover(const std::vector<std::string>& configured);

  Pkcs11Provider(std::vector<DiscoveredModule> modules, std::vector<MissingModule> missing);
  ~Pkcs11Provider() override;
  Pkcs11Provider(const Pkcs11Provider&) = delete;
  Pkcs11Provider& operator=(const Pkcs11Provider&) = delete;

  const std::vector<DiscoveredModule>& modules() const noexcept { return modules_; }
  const std::vector<MissingModule>& missing() const noexcept { return missing_; }

  // Drops every loaded module from the cache; one still in use is released when its last user
  // finishes. The next use loads it afresh.
  void forget_contexts() const;

  // Loads and initialises every module not loaded yet, as its first use would. A module that
  // fails to load is left for that use, which loads it again and reports the failure.
  void load_modules() const;

  // Probes every token of every module. Failures become entries; the whole never fails.
  std::vector<TokenEntry> tokens() const;

  std::string_view kind() const override { return "pkcs11"; }
  Result<std::vector<CertificateRef>> list_certificates() const override;
  Result<Bytes> sign(const CertificateRef& certificate, const SecretString& pin,
                     const Bytes& data) const override;

 private:
  using ContextPtr = std::shared_ptr<const detail::ModuleContext>;

  // The loaded module of that path, loading and initialising it on first use.
  Result<ContextPtr> context_for(const std::filesystem::path& path) const;

  const std::vector<DiscoveredModule> modules_;
  const std::vector<MissingModule> missing_;
  // Which loaded modules we initialised, so that the last context of each finalises it.
  const std::shared_ptr<detail::Initializations> initializations_;
  // Held only while looking up or loading a module, never during token I/O.
  mutable std::mutex contexts_mutex_;
  mutable std::unordered_map<std::filesystem::path, ContextPtr, PathHash, PathEqual> contexts_;
  // Held for the whole of one signature; never together with contexts_mutex_.
  mutable std::mutex sign_lock_;
  // Certificates read by the last listing (see certificate_memo.hpp). The mutex is held only to
  // take or replace the pointer, never with another lock.
  mutable std::mutex memo_mutex_;
  mutable std::shared_ptr<const detail::CertificateMemo> memo_;
};

}  // namespace korvel_sign_core::pkcs11
