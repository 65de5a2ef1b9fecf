#include "korvel_base/wipe.hpp"

#include <openssl/crypto.h>

namespace korvel_base {

void wipe(void* data, std::size_t size) noexcept {
  OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // Growing the size to the capacity never reallocates and makes the whole buffer the string's
  // own text, so the wipe writes only where it may.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace korvel_base
