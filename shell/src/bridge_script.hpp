#pragma once

#include <string>
#include <string_view>

namespace korvel_shell {

// The script injected at document start into every page of the application: it defines the
// global object window.__KORVEL__ for the window labelled `label`.
std::string bridge_script(std::string_view label);

}  // namespace korvel_shell
