#pragma once

// The front-end files embedded in the executable. Each is stored Brotli-compressed (done at build
// time by korvel_shell_gen) and decompressed only when served.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_shell {

struct EmbeddedFile {
  std::string_view path;                     // absolute, e.g. "/index.html"
  std::span<const std::uint8_t> compressed;  // Brotli (RFC 7932)
  std::size_t size = 0;                      // bytes after decompression
  std::string_view sha256;                   // lower-case hex of the decompressed bytes
};

struct EmbeddedFileTable {
  std::span<const EmbeddedFile> files;  // ordered by path
  // Content-security sources that apply to every page ("'sha256-…'" of the page script).
  std::vector<std::string> global_script_hashes;
  // Per-page sources, by the path of the HTML file.
  std::map<std::string, std::vector<std::string>> page_hashes;

  const EmbeddedFile* find(std::string_view path) const;
};

// The decompressed bytes of `file`, or nullopt when the stored bytes are not valid Brotli data of
// the recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

// The Content-Type served for a path, by its extension ("text/html; charset=utf-8", ...).
std::string_view content_type_for(std::string_view path);

}  // namespace korvel_shell
