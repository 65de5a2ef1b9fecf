#pragma once

// The content security policy served with the application's pages.

#include <string>
#include <string_view>
#include <vector>

namespace korvel_shell {

// The configured policy with the hash sources added: to the "script-src" directive when there is
// one, else to a new "script-src" directive that starts with the sources of "default-src".
// Directives are separated by "; ".
std::string build_content_security_policy(std::string_view policy,
                                          const std::vector<std::string>& global_hashes,
                                          const std::vector<std::string>& page_hashes);

}  // namespace korvel_shell
