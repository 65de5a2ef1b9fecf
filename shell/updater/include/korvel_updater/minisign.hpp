#pragma once

// Verification of minisign signatures (Ed25519), the format the update packages are signed in.
//
// A public key is the Base64 of a minisign public-key file (its "untrusted comment:" line and
// its key line, each ended by a line feed); the key line alone (the text minisign prints with
// -P) is read too. A signature is the Base64 of a minisign signature file: an "untrusted
// comment:" line, the signature line, a "trusted comment:" line and the global signature line.
// Both signature kinds are verified: "ED" signs the BLAKE2b-512 digest of the data, the legacy
// "Ed" the data itself. As minisign does, the signature's key id must be the key's, the
// signature must hold over the data, and the global signature must hold over the signature and
// the trusted comment.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel_base/result.hpp"

namespace korvel_updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The key, or the reason the text is not a minisign public key.
  static korvel_base::Result<PublicKey, std::string> parse(std::string_view base64_text);
};

// Checks `signature_base64` over `data` with `key`: success when it holds, otherwise the reason.
korvel_base::Result<void, std::string> verify(const PublicKey& key,
                                              std::string_view signature_base64,
                                              std::string_view data);

}  // namespace korvel_updater::minisign
