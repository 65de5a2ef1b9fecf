#include "pkcs11/certificate_memo.hpp"

namespace korvel_sign_core::pkcs11::detail {
namespace {

std::string key_of(const Bytes& der) {
  return std::string(der.begin(), der.end());
}

}  // namespace

const Result<x509::CertificateInfo>& MemoView::parse(const Bytes& der) {
  std::string key = key_of(der);
  if (auto found = next_.parsed.find(key); found != next_.parsed.end()) return found->second;
  if (previous_ != nullptr) {
    if (auto found = previous_->parsed.find(key); found != previous_->parsed.end()) {
      return next_.parsed.emplace(std::move(key), found->second).first->second;
    }
  }
  return next_.parsed.emplace(std::move(key), x509::parse(der)).first->second;
}

}  // namespace korvel_sign_core::pkcs11::detail
