#pragma once

// The steps of module discovery that tests reach directly.

#include <filesystem>
#include <string_view>
#include <vector>

namespace korvel_sign_core::pkcs11::detail {

// "~/rest" becomes the home folder joined with rest when the home folder is known; any other text
// stays as it is.
std::filesystem::path expand_home(std::string_view text);

// The entries of the pattern's folder whose names match its last component, where the first "*"
// stands for any run of characters, in name order.
std::vector<std::filesystem::path> scan_module_dir(const std::filesystem::path& pattern);

}  // namespace korvel_sign_core::pkcs11::detail
