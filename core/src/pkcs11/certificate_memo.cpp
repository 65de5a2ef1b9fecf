/*
 * Finds the parsed facts for a certificate's bytes, first in the new memo, then in the previous
 * one, whose entry is shared, and parses only when both miss.
 */
#include "pkcs11/certificate_memo.hpp"

namespace korvel_sign_core::pkcs11::detail {

const Result<x509::CertificateInfo>& MemoView::parse(const Bytes& der) {
  const std::string_view key(reinterpret_cast<const char*>(der.data()), der.size());
  if (auto found = next_.entries.find(key); found != next_.entries.end()) {
    return found->second->parsed;
  }
  std::shared_ptr<const CertificateMemo::Entry> entry;
  if (previous_ != nullptr) {
    if (auto found = previous_->entries.find(key); found != previous_->entries.end()) {
      entry = found->second;
    }
  }
  if (!entry) {
    entry = std::make_shared<const CertificateMemo::Entry>(
        CertificateMemo::Entry{std::string(key), x509::parse(der)});
  }
  // The map key must view the entry's own bytes, not the caller's der, which may go away before
  // the memo does.
  const std::string_view own(entry->der);
  return next_.entries.emplace(own, std::move(entry)).first->second->parsed;
}

}  // namespace korvel_sign_core::pkcs11::detail
