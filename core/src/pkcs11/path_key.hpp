#pragma once

// The pieces of component-wise path comparison (see same_path in modules.hpp).

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

namespace korvel_sign_core::pkcs11::detail {

// The components of a path: "/" for a root, then the names; empty pieces and non-leading "."
// dropped.
std::vector<std::string_view> components(const std::filesystem::path& path);

// Orders paths component by component, each component by its bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel_sign_core::pkcs11::detail
