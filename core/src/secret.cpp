#include "korvel_sign_core/secret.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace korvel_sign_core {
namespace {

// Wipes every byte of the string's buffer, not just the current text, then empties it. Growing
// the size to the capacity never reallocates and makes the whole buffer the string's own text,
// so the wipe writes only where it may.
void wipe(std::string& text) noexcept {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace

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
