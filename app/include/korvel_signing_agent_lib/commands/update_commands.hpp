#pragma once

// The agent's self-update as the front end drives it: check_update asks the shell's self-updater
// whether a newer version is published and keeps what it finds in the update slot;
// install_update takes that record, has the self-updater download, verify and install it, and
// restarts the agent into the new version.
//
// The update slot (AppState::update) is held only to store or take a record; the network and
// the installation run as jobs on the blocking pool. Neither command touches the signing flow.
// A failed installation puts its record back into the slot, unless a check has stored another
// one meanwhile, so that trying again installs it again.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korvel_signing_agent_lib/commands/commands.hpp"
#include "korvel_updater/updater.hpp"

namespace korvel_signing_agent_lib::commands {

// The answer of check_update when an update is found.
struct UpdateInfo {
  std::string version;          // the published version
  std::string current_version;  // the running version
  std::optional<std::string> notes;

  static UpdateInfo from(const korvel_updater::UpdateRecord& record);
  // {"version", "current_version", "notes"}, in that order; notes null when absent.
  nlohmann::ordered_json to_json() const;
};

// The command bodies, as the dispatcher calls them (tasks on the worker threads).
// check_update answers UpdateInfo or null; every failure is logged as a warning and answered null.
void check_update(const Call& call);
// install_update answers "no_update" or "update_failed"; on success it does not answer: the
// agent restarts.
void install_update(const Call& call);

}  // namespace korvel_signing_agent_lib::commands
