// Listing the signing certificates of every token reachable through the discovered modules.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <numeric>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/x509.hpp"
#include "pkcs11/certificate_memo.hpp"
#include "pkcs11/client.hpp"
#include "pkcs11/loader.hpp"
#include "pkcs11/provider_detail.hpp"
#include "pkcs11/text.hpp"

namespace korvel_sign_core::pkcs11 {
namespace detail {

// The template holds pointers to the two locals, which is sound because the search has finished by
// the time find_objects returns.
Ck<std::vector<CK_OBJECT_HANDLE>> find_certificates(const Session& session) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  std::array<CK_ATTRIBUTE, 2> match{{
      {CKA_CLASS, &cls, sizeof cls},
      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
  }};
  return find_objects(session, match);
}

}  // namespace detail

namespace {

using detail::Ck;
using detail::kTarget;
using detail::ModuleContext;
using detail::Session;

constexpr std::string_view kNoDriver = "nenhum driver PKCS#11 encontrado nesta máquina";

// A certificate that is not a CA, held back until the whole slot has been read. Its chain needs
// the slot's authorities, which may come later in the handle order, and its key_id is compared
// with the private keys afterwards.
struct Candidate {
  Bytes der;
  Bytes key_id;
  std::string label;
  x509::CertificateInfo info;
};

// What every certificate of a slot carries of its token: the label and the user-PIN state.
// A token whose information cannot be read gives an empty label and no PIN flags.
struct SlotToken {
  std::string label;
  bool user_pin_locked = false;
  bool user_pin_final_try = false;
};

// Failure here is not passed on, so a slot can still be listed without its label and PIN state.
SlotToken slot_token(const ModuleContext& module, CK_SLOT_ID slot) {
  auto info = detail::token_info(module, slot);
  if (!info) return {};
  // The label in CK_TOKEN_INFO is a fixed-width field padded with blanks and without a terminating
  // null, so it cannot be read as a C string.
  return {detail::field_text(info->label), (info->flags & CKF_USER_PIN_LOCKED) != 0,
          (info->flags & CKF_USER_PIN_FINAL_TRY) != 0};
}

// The CKA_ID values of the private keys visible in the session; empty when the search fails.
std::vector<Bytes> private_key_ids(const Session& session) {
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  std::array<CK_ATTRIBUTE, 1> match{{{CKA_CLASS, &cls, sizeof cls}}};
  std::vector<Bytes> ids;
  auto keys = detail::find_objects(session, match);
  // An empty result switches off the key filter in list_slot, so a failed search hides no
  // certificate.
  if (!keys) return ids;
  constexpr std::array<CK_ATTRIBUTE_TYPE, 1> kId{CKA_ID};
  for (CK_OBJECT_HANDLE key : *keys) {
    auto read = detail::attributes(session, key, kId);
    // A key whose CKA_ID cannot be read or is not supplied is left out, without affecting the
    // other keys.
    if (read && (*read)[0]) ids.push_back(std::move(*(*read)[0]));
  }
  return ids;
}

// The signing certificates of one slot, or the failure that discards the whole slot.
Ck<std::vector<CertificateRef>> list_slot(const ModuleContext& module, CK_SLOT_ID slot,
                                          detail::MemoView& memo) {
  const SlotToken token = slot_token(module, slot);
  auto session = Session::open(module, slot);
  if (!session) return unexpected(std::move(session).error());
  auto handles = detail::find_certificates(*session);
  if (!handles) return unexpected(std::move(handles).error());

  std::vector<x509::ParsedCertificate> authorities;
  std::vector<Candidate> candidates;
  candidates.reserve(handles->size());
  // The order is tied to the indexes 0, 1 and 2 used on the result below; change them together.
  constexpr std::array<CK_ATTRIBUTE_TYPE, 3> kWanted{CKA_VALUE, CKA_ID, CKA_LABEL};
  for (CK_OBJECT_HANDLE handle : *handles) {
    auto read = detail::attributes(*session, handle, kWanted);
    // An error on one certificate gives up the slot, whereas a missing value or an unparsable
    // certificate skips just that object.
    if (!read) return unexpected(std::move(read).error());
    std::optional<Bytes>& value = (*read)[0];
    std::optional<Bytes>& id = (*read)[1];
    const std::optional<Bytes>& label_bytes = (*read)[2];
    if (!value) continue;
    std::string label;
    if (label_bytes) {
      label = detail::trim(utf8::lossy(std::string_view(
          reinterpret_cast<const char*>(label_bytes->data()), label_bytes->size())));
    }
    const auto& info = memo.parse(*value);
    if (!info) {
      log::debug(kTarget, fmt::format("certificado ignorado: {}", info.error().message()),
                 {{"label", label}});
      continue;
    }
    // CA certificates are not offered for signing themselves; they serve as material for the
    // chains built below.
    if (info->is_ca) {
      authorities.push_back({std::move(*value), info.value()});
    } else {
      candidates.push_back(
          {std::move(*value), id ? std::move(*id) : Bytes{}, std::move(label), info.value()});
    }
  }

  // Private keys are commonly hidden until the user logs in, so finding none proves nothing about
  // the certificates. The filter below acts only when both sides have an ID: with key IDs {01}, a
  // certificate with ID 02 is dropped, while 01 and a certificate without an ID stay. With no key
  // IDs, all three stay.
  const std::vector<Bytes> key_ids = private_key_ids(*session);
  std::vector<CertificateRef> accepted;
  accepted.reserve(candidates.size());
  for (Candidate& c : candidates) {
    if (!key_ids.empty() && !c.key_id.empty() &&
        std::find(key_ids.begin(), key_ids.end(), c.key_id) == key_ids.end()) {
      log::debug(kTarget, "certificado sem chave privada visível; ignorado", {{"label", c.label}});
      continue;
    }
    if (!c.info.can_sign) {
      log::debug(kTarget, "certificado sem keyUsage de assinatura; ignorado", {{"label", c.label}});
      continue;
    }
    CertificateRef ref;
    // The fingerprint and the chain are taken from c.info before it is moved into the reference;
    // moving it earlier would leave both working on a moved-from record.
    ref.id = c.info.fingerprint;
    ref.kind = "pkcs11";
    ref.chain = x509::order_chain(c.info, authorities);
    ref.info = std::move(c.info);
    ref.der = std::move(c.der);
    ref.module = module.path();
    ref.token_label = token.label;
    ref.label = std::move(c.label);
    ref.key_id = std::move(c.key_id);
    ref.slot = slot;
    ref.user_pin_locked = token.user_pin_locked;
    ref.user_pin_final_try = token.user_pin_final_try;
    accepted.push_back(std::move(ref));
  }
  return accepted;
}

}  // namespace

// Walks the modules and their slots, collecting certificates and logging whatever fails, so that
// one broken driver or token does not hide the rest. The failures returned to the caller are
// having no module at all and finding no initialised token.
Result<std::vector<CertificateRef>> Pkcs11Provider::list_certificates() const {
  if (modules_.empty()) return Error::module_not_found(std::string(kNoDriver));
  std::shared_ptr<const detail::CertificateMemo> previous;
  {
    std::lock_guard lock(memo_mutex_);
    // Taking a shared reference lets the lock go before the slow token work, and keeps the old
    // memo alive for the raw pointer given to MemoView even if another call replaces memo_
    // meanwhile.
    previous = memo_;
  }
  auto next = std::make_shared<detail::CertificateMemo>();
  detail::MemoView memo(previous.get(), *next);

  std::vector<CertificateRef> result;
  bool token_seen = false;
  for (const DiscoveredModule& module : modules_) {
    const std::string shown = utf8::path_text(module.path);
    // Our own reference keeps the module loaded until we are done with it, whatever a rescan
    // does to the cache meanwhile.
    auto context = context_for(module.path);
    if (!context) {
      log::warn(kTarget, context.error().message(), {{"module", shown}});
      continue;
    }
    auto slots = detail::slots_with_initialized_token(**context);
    if (!slots) {
      log::warn(kTarget, fmt::format("get_slots_with_token: {}", slots.error().describe()),
                {{"module", shown}});
      continue;
    }
    for (CK_SLOT_ID slot : *slots) {
      auto listed = list_slot(**context, slot, memo);
      if (!listed) {
        log::warn(kTarget, listed.error().to_error().message(),
                  {{"module", shown}, {"slot", static_cast<std::uint64_t>(slot)}});
        continue;
      }
      std::move(listed->begin(), listed->end(), std::back_inserter(result));
    }
    // Set even when listing every slot failed; the caller then gets an empty list rather than the
    // no-token error.
    if (!slots->empty()) token_seen = true;
  }
  {
    // The new memo is installed before the no-token return, so that outcome replaces the old one
    // as well. When calls overlap, the last to get here wins.
    std::lock_guard lock(memo_mutex_);
    memo_ = std::move(next);
  }
  if (!token_seen) return Error::no_token();

  // Sorted through their positions, so that each record is moved once.
  std::vector<std::size_t> order(result.size());
  // Example: holders Bia, Ana, Ana with ids 9, 4, 4 give the order 1, 2, 0. The result is Ana from
  // position 1, then Bia. Stability makes the survivor of a duplicate the one found first, in
  // module and slot order.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const CertificateRef& x = result[a];
    const CertificateRef& y = result[b];
    if (x.info.holder_name != y.info.holder_name) return x.info.holder_name < y.info.holder_name;
    return x.id < y.id;
  });
  std::vector<CertificateRef> sorted;
  sorted.reserve(result.size());
  for (const std::size_t index : order) {
    // Of equal ids, which sort next to each other, the first stays.
    if (!sorted.empty() && sorted.back().id == result[index].id) continue;
    // Moving is harmless to the comparisons: sorting is finished, each position occurs once in
    // order, and the duplicate test looks at the record already in sorted.
    sorted.push_back(std::move(result[index]));
  }
  return sorted;
}

}  // namespace korvel_sign_core::pkcs11
