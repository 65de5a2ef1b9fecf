/*
 * Compares, orders and hashes paths by their components instead of their raw text. Equality and
 * hash work on the same split, so paths that compare equal also hash equal, as an unordered
 * container needs.
 */
#include "pkcs11/path_key.hpp"

#include <algorithm>
#include <functional>

#include "korvel_sign_core/pkcs11/modules.hpp"

namespace korvel_sign_core::pkcs11::detail {

// The views point into the path's own text, so the path must outlive them.
std::vector<std::string_view> components(const std::filesystem::path& path) {
  const std::string_view s = path.native();
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (!s.empty() && s.front() == '/') {
    out.emplace_back("/");
    pos = 1;
  }
  bool first = out.empty();
  while (pos <= s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view piece = s.substr(pos, end - pos);
    // A "." stays only as the first component: "./a" gives "." and "a", while "/./a" gives "/" and
    // "a".
    if (!piece.empty() && (piece != "." || first)) out.push_back(piece);
    if (!piece.empty()) first = false;
    pos = end + 1;
  }
  return out;
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = components(a);
  const auto cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace korvel_sign_core::pkcs11::detail

namespace korvel_sign_core::pkcs11 {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return detail::components(a) == detail::components(b);
}

std::size_t PathHash::operator()(const std::filesystem::path& path) const noexcept {
  std::size_t h = 0;
  for (std::string_view c : detail::components(path)) {
    h ^= std::hash<std::string_view>{}(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

}  // namespace korvel_sign_core::pkcs11
