#include "korvel_sign_core/secret.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace korvel_sign_core {

SecretString::SecretString(std::string text) noexcept : text_(std::move(text)) {}

SecretString::~SecretString() {
  clear();
}

SecretString::SecretString(SecretString&& other) noexcept {
  // Small texts live inside the string object itself, so moving may copy the bytes: take them
  // over explicitly and wipe the source.
  text_.reserve(other.text_.size());
  text_.assign(other.text_);
  other.clear();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_.reserve(other.text_.size());
    text_.assign(other.text_);
    other.clear();
  }
  return *this;
}

void SecretString::clear() noexcept {
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace korvel_sign_core
