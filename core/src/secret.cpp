#include "korvel_sign_core/secret.hpp"

#include <utility>

#include "korvel_base/wipe.hpp"

namespace korvel_sign_core {

using korvel_base::wipe;

// A short text lives inside the string object itself, so moving it copies the bytes and leaves
// them behind in the source: every move wipes its source.

SecretString::SecretString(std::string text) noexcept : text_(std::move(text)) {
  wipe(text);
}

SecretString SecretString::take(std::string& source) noexcept {
  SecretString secret(std::move(source));
  wipe(source);
  return secret;
}

SecretString::~SecretString() {
  clear();
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  other.clear();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    text_ = std::move(other.text_);
    other.clear();
  }
  return *this;
}

void SecretString::clear() noexcept {
  wipe(text_);
}

}  // namespace korvel_sign_core
