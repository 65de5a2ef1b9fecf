/*
 * Loads PKCS#11 modules on demand, keeps one context per path and lists the tokens found through
 * them. Operations reach a module through context_for, which consults the cache under
 * contexts_mutex_ and loads on a miss. The listing walks modules, then slots, and records a
 * failure as an entry of its own instead of stopping.
 */
#include "korvel_sign_core/pkcs11/provider.hpp"

#include "korvel_sign_core/log.hpp"
#include "pkcs11/client.hpp"
#include "pkcs11/loader.hpp"
#include "pkcs11/provider_detail.hpp"
#include "pkcs11/text.hpp"

namespace korvel_sign_core::pkcs11 {

using detail::Ck;
using detail::ModuleContext;
using detail::Session;

std::shared_ptr<Pkcs11Provider> Pkcs11Provider::discover(
    const std::vector<std::string>& configured) {
  auto modules = discover_modules(configured);
  auto missing = missing_modules(configured);
  return std::make_shared<Pkcs11Provider>(std::move(modules), std::move(missing));
}

// initializations_ is created once and handed to each load, so it outlasts the contexts that
// forget_contexts drops.
Pkcs11Provider::Pkcs11Provider(std::vector<DiscoveredModule> modules,
                               std::vector<MissingModule> missing)
    : modules_(std::move(modules)),
      missing_(std::move(missing)),
      initializations_(std::make_shared<detail::Initializations>()) {}

Pkcs11Provider::~Pkcs11Provider() = default;

Result<Pkcs11Provider::ContextPtr> Pkcs11Provider::context_for(
    const std::filesystem::path& path) const {
  // Loading happens under the lock, so that two callers never load one module twice.
  std::lock_guard lock(contexts_mutex_);
  if (auto found = contexts_.find(path); found != contexts_.end()) return found->second;
  auto loaded = ModuleContext::load(path, initializations_);
  // A failed load leaves nothing in the cache, so the next call for the same path tries again.
  if (!loaded) return unexpected(std::move(loaded).error());
  contexts_.emplace(path, *loaded);
  log::info(detail::kTarget, "módulo PKCS#11 carregado", {{"module", utf8::path_text(path)}});
  return std::move(loaded).value();
}

void Pkcs11Provider::load_modules() const {
  // The error is dropped here without being lost for good: tokens() calls context_for again and
  // reports the failure if it persists.
  for (const DiscoveredModule& module : modules_) (void)context_for(module.path);
}

void Pkcs11Provider::forget_contexts() const {
  // Contexts still in use are released by their last user, outside the lock.
  decltype(contexts_) dropped;
  {
    std::lock_guard lock(contexts_mutex_);
    // The swap leaves the cache empty for the next caller, while the old contexts stay in the
    // outer variable until the mutex is free.
    dropped.swap(contexts_);
  }
}

namespace {

TokenSummary summary_of(const DiscoveredModule& module, CK_SLOT_ID slot, const CK_TOKEN_INFO& info,
                        std::uint64_t certificates) {
  TokenSummary s;
  s.module = module.path;
  s.module_label = module.label;
  s.label = detail::field_text(info.label);
  s.manufacturer = detail::field_text(info.manufacturerID);
  s.model = detail::field_text(info.model);
  s.serial = detail::field_text(info.serialNumber);
  s.slot = slot;
  s.certificates = certificates;
  s.login_required = (info.flags & CKF_LOGIN_REQUIRED) != 0;
  s.user_pin_locked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
  s.user_pin_final_try = (info.flags & CKF_USER_PIN_FINAL_TRY) != 0;
  s.user_pin_count_low = (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
  return s;
}

// Nobody logs in here, so the count covers only the certificates visible in a public session. A
// failure in any step discards the whole summary, and the session closes on return.
Ck<TokenSummary> probe_slot(const ModuleContext& context, const DiscoveredModule& module,
                            CK_SLOT_ID slot) {
  auto info = detail::token_info(context, slot);
  if (!info) return unexpected(std::move(info).error());
  auto session = Session::open(context, slot);
  if (!session) return unexpected(std::move(session).error());
  auto certificates = detail::find_certificates(*session);
  if (!certificates) return unexpected(std::move(certificates).error());
  return summary_of(module, slot, *info, certificates->size());
}

}  // namespace

std::vector<TokenEntry> Pkcs11Provider::tokens() const {
  std::vector<TokenEntry> entries;
  for (const DiscoveredModule& module : modules_) {
    auto context = context_for(module.path);
    if (!context) {
      entries.emplace_back(TokenFailure{module.path, std::move(context).error()});
      continue;
    }
    auto slots = detail::slots_with_initialized_token(**context);
    if (!slots) {
      entries.emplace_back(TokenFailure{module.path, slots.error().to_error()});
      continue;
    }
    // One bad slot costs only its own entry: with slots 0 and 1 where 1 fails, the module yields
    // one summary and one failure.
    for (CK_SLOT_ID slot : *slots) {
      auto probed = probe_slot(**context, module, slot);
      if (probed) {
        entries.emplace_back(std::move(probed).value());
      } else {
        entries.emplace_back(TokenFailure{module.path, probed.error().to_error()});
      }
    }
  }
  return entries;
}

}  // namespace korvel_sign_core::pkcs11
