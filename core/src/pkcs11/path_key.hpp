#pragma once

// Paths compared component by component, without consulting the file system: repeated
// separators, a trailing separator and "." components other than a leading one make no
// difference, so /a//b/ and /a/./b both equal /a/b.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace korvel_sign_core::pkcs11::detail {

// The components of a path: "/" for a root, then the names; empty pieces and non-leading "."
// dropped.
std::vector<std::string_view> components(const std::filesystem::path& path);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Orders paths component by component, each component by its bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const noexcept;
};

struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return same_path(a, b);
  }
};

}  // namespace korvel_sign_core::pkcs11::detail
