#include "startup/install_kind.hpp"

#include <string>
#include <string_view>

#include "korvel_sign_core/log.hpp"
#include "korvel_signing_agent_lib/app_state.hpp"

namespace korvel_signing_agent_lib {

void log_install_kind() {
#ifdef KORVEL_PACKAGED_BY
  namespace log = korvel_sign_core::log;
  // One literal, so that the package's own check finds it in the program.
  static constexpr std::string_view kPackaged =
      "instalado pelo pacote " KORVEL_PACKAGED_BY
      ": o Agent não se atualiza sozinho; as novas versões chegam pelo gerenciador de pacotes do "
      "sistema";
  if (log::enabled(log::Level::Info, kLogTarget)) log::info(kLogTarget, std::string(kPackaged));
#endif
}

}  // namespace korvel_signing_agent_lib
