#pragma once

#include <string>
#include <string_view>

namespace korvel_shell {

// The script injected at document start into the top-level document of every page of the
// application: it defines the global object window.__KORVEL__ for the window labelled `label`,
// whose messages carry `token` (kept out of reach of the page's other frames and of later
// scripts).
std::string bridge_script(std::string_view label, std::string_view token);

}  // namespace korvel_shell
