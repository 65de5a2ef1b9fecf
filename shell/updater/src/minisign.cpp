/*
 * Checks that a package was signed with the configured minisign key, with OpenSSL doing the
 * Ed25519 and BLAKE2b-512 work. PublicKey::parse turns the configured text into a key id and 32
 * key bytes. verify takes that key, unwraps the base64 signature file and checks two signatures in
 * turn: one over the package, then one over the first signature joined with the trusted comment. A
 * failure at any step comes back as a message, never as success.
 */
#include "korvel_updater/minisign.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "korvel_base/ascii.hpp"
#include "korvel_base/base64.hpp"
#include "korvel_base/owner.hpp"

namespace korvel_updater::minisign {
namespace {

using Bytes = std::vector<std::uint8_t>;
using korvel_base::trim_blanks;

using Pkey = korvel_base::Owner<EVP_PKEY, EVP_PKEY_free>;
using MdCtx = korvel_base::Owner<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Base64 (RFC 4648, standard alphabet, with padding); blanks around the text are ignored, and
// an empty text is no key or signature.
std::optional<Bytes> base64_decode(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  auto decoded = korvel_base::base64_decode(text);
  if (!decoded) return std::nullopt;
  return std::move(decoded).value();
}

// The lines of a text, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string key_id_text(const std::uint8_t* id) {
  // minisign shows the key id as a little-endian 64-bit number in upper-case hexadecimal.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xF];
  }
  return out;
}

// Reads exactly 64 bytes from signature, so callers must have checked its length. A key that
// cannot be loaded, a failed allocation and a wrong signature all give false.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* signature, const std::uint8_t* data,
                    std::size_t size) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The short circuit keeps null handles away from OpenSSL. The digest argument is null because
  // Ed25519 does its own hashing and takes the whole message in one call.
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature, 64, data, size) == 1;
  // OpenSSL queues errors per thread; clearing them keeps a rejected signature from showing up as
  // the failure of some later OpenSSL call.
  ERR_clear_error();
  return ok;
}

// Gives nullopt when OpenSSL cannot provide the algorithm, which verify reports apart from a
// signature that does not match.
std::optional<Bytes> blake2b512(std::string_view data) {
  Bytes digest(64);
  unsigned int size = 0;
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) == 1 && size == 64;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace

// Accepts the bare key line or the base64 of the whole two-line key file, told apart by decoded
// length. The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
korvel_base::Result<PublicKey, std::string> PublicKey::parse(std::string_view base64_text) {
  const std::string invalid =
      "a chave pública de atualização configurada não é uma chave minisign válida";
  auto decoded = base64_decode(base64_text);
  if (!decoded) return invalid;
  // The key line alone decodes to the 42 bytes of the key; the file decodes to its two lines.
  if (decoded->size() != 42) {
    const std::string_view file(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    const auto file_lines = lines(file);
    if (file_lines.size() != 2 || file_lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
      return invalid;
    }
    // The lines are views into the bytes that this assignment replaces. Decoding ends before the
    // replacement, but file_lines must not be used after it.
    decoded = base64_decode(file_lines[1]);
    if (!decoded || decoded->size() != 42) return invalid;
  }
  if ((*decoded)[0] != 'E' || (*decoded)[1] != 'd') return invalid;
  PublicKey key;
  std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
  std::copy_n(decoded->begin() + 10, 32, key.key.begin());
  return key;
}

korvel_base::Result<void, std::string> verify(const PublicKey& key,
                                              std::string_view signature_base64,
                                              std::string_view data) {
  const std::string malformed = "a assinatura do pacote não está no formato minisign";
  const auto decoded = base64_decode(signature_base64);
  // decoded must outlive sig_lines, whose views are still read when the trusted comment is checked
  // at the end.
  if (!decoded) return malformed;
  const std::string_view file(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto sig_lines = lines(file);
  while (!sig_lines.empty() && sig_lines.back().empty()) sig_lines.pop_back();
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. Nothing
  // signs the first comment, so only its prefix matters here.
  if (sig_lines.size() != 4 || sig_lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      sig_lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return malformed;
  }
  const auto signature = base64_decode(sig_lines[1]);
  const auto global = base64_decode(sig_lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. These size
  // checks are what make the fixed offsets below and the 64-byte reads valid.
  if (!signature || signature->size() != 74 || !global || global->size() != 64) return malformed;

  // "ED" signs the 64-byte BLAKE2b-512 digest of the data, "Ed" the data itself. The case of the
  // second letter thus decides which bytes are verified.
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool legacy = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !legacy) {
    return std::string("a assinatura do pacote usa um algoritmo desconhecido");
  }
  const std::uint8_t* key_id = signature->data() + 2;
  const std::uint8_t* sig = signature->data() + 10;
  // A matching id proves nothing by itself, since it is plain data in the file; it only gives a
  // clearer message before the real check.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), key_id)) {
    return "o pacote foi assinado com outra chave (chave " + key_id_text(key_id) + ", esperada " +
           key_id_text(key.key_id.data()) + ")";
  }

  bool holds = false;
  if (prehashed) {
    const auto digest = blake2b512(data);
    if (!digest) {
      return std::string("o algoritmo BLAKE2b-512 não está disponível para verificar a assinatura");
    }
    holds = ed25519_verify(key, sig, digest->data(), digest->size());
  } else {
    holds =
        ed25519_verify(key, sig, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!holds) return std::string("a assinatura do pacote não confere com o conteúdo");

  // The global signature covers the signature and the trusted comment.
  const auto comment = sig_lines[2].substr(kTrusted.size());
  // Only the 64 signature bytes go in, without algorithm and key id, followed by the comment
  // without its prefix or line end. Any other byte here would make genuine files fail.
  Bytes signed_part(sig, sig + 64);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key, global->data(), signed_part.data(), signed_part.size())) {
    return std::string("o comentário confiável da assinatura do pacote não é autêntico");
  }
  return {};
}

}  // namespace korvel_updater::minisign
