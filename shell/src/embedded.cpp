/*
 * Finds embedded files by exact path, unpacks their Brotli data and picks a content type from the
 * ending of a path. The lookup returns the table's own entry, not a copy, and unpacking such an
 * entry fills a new string.
 */
#include "korvel_shell/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace korvel_shell {

const EmbeddedFile* EmbeddedFileTable::find(std::string_view path) const {
  // The binary search relies on `files` being sorted by path.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  BrotliDecoderResult r =
      BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // `size` goes in as the buffer's capacity and comes back as the bytes written: longer data fails
  // in the decoder, shorter data fails the comparison.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : types) {
    // The length test comes first because the subtraction would wrap for a shorter path. Case
    // counts: "a.PNG" gets the fallback type.
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) {
      return t.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace korvel_shell
