/*
 * Offers an operation that is still open to a reloaded page, by rebuilding its launch link,
 * storing it as the pending link and emitting the open event. The two locks are taken one after
 * the other, never together, and a newer link wins at either step.
 */
#include "korvel_signing_agent_lib/startup/page_recovery.hpp"

#include <nlohmann/json.hpp>

#include "korvel_sign_core/log.hpp"
#include "korvel_sign_core/url/url.hpp"
#include "korvel_signing_agent_lib/flow_slot.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "korvel_signing_agent_lib/startup/lib.hpp"

namespace korvel_signing_agent_lib {

namespace log = korvel_sign_core::log;

std::string launch_link_of(const korvel_sign_core::protocol::LaunchRequest& launch) {
  std::string origin = launch.origin.href();
  if (!origin.empty() && origin.back() == '/') origin.pop_back();
  return "korvel-sign://sign?" + korvel_sign_core::url::form_urlencoded_serialize(
                                     {{"origin", origin}, {"request", launch.request}});
}

void reoffer_open_operation(AppHandle& app) {
  std::shared_ptr<AppState> state = app.state();
  if (!state) return;
  // A link that reaches open_request from now on belongs to the new page: it wins.
  const std::uint64_t latest = state->operations.latest_accepted();
  std::string link;
  {
    auto slot = state->flow.lock();
    const std::shared_ptr<Operation>& open = slot->current;
    // A latest_link above the number read before locking means that a newer link came in
    // meanwhile.
    if (!open || open->over() || slot->latest_link > latest) return;
    link = launch_link_of(open->launch);
  }
  {
    auto pending = state->pending_url.lock();
    // A link already waiting is kept, and no event is sent for the old operation.
    if (pending->has_value()) return;
    *pending = link;
  }
  log::info(kLogTarget, "operação aberta oferecida de novo à página recarregada");
  if (auto sent = app.emit(kOpenUrlEvent, nlohmann::json(link).dump()); !sent) {
    log::warn(kLogTarget, "emit: " + sent.error());
  }
}

}  // namespace korvel_signing_agent_lib
