#include "korvel_signing_agent_lib/commands/update_commands.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include "commands/json_helpers.hpp"
#include "korvel_sign_core/log.hpp"

namespace korvel_signing_agent_lib::commands {

namespace log = korvel_sign_core::log;
using korvel_updater::Updater;
using korvel_updater::UpdateRecord;
using korvel_updater::UpdaterError;
using korvel_updater::UpdaterSettings;

namespace {

using Slot = AsyncMutex<UpdateSlot>;

void warn(std::string message) {
  if (log::enabled(log::Level::Warn, kLogTarget)) log::warn(kLogTarget, std::move(message));
}

// An updater for the running agent from the settings registered at start.
korvel_base::Result<Updater, UpdaterError> build_updater(std::optional<UpdaterSettings> settings) {
  if (!settings) return UpdaterError{"o atualizador automático não está registrado"};
  return Updater::build(std::move(*settings));
}

// What the blocking part of check_update gives.
struct Checked {
  std::optional<std::string> unavailable;  // why the updater could not be built
  std::optional<std::string> failed;       // why the check failed
  std::optional<UpdateRecord> found;
  std::optional<std::string> refused;  // why the update found cannot be installed here
};

// What the blocking part of install_update gives: the executable to restart into, or why the
// installation did not happen.
using Installed = korvel_base::Result<std::filesystem::path, UpdaterError>;

CommandError no_update() {
  return CommandError{"no_update", "nenhuma atualização pendente", std::nullopt};
}

CommandError update_failed(std::string_view why) {
  return CommandError{"update_failed", "falha ao instalar a atualização: " + std::string(why),
                      std::nullopt};
}

// The update is installed and only the restart into it failed: the user must not read that the
// installation failed, and needs to know how to get the new version.
CommandError restart_failed(std::string_view why) {
  return CommandError{"restart_failed",
                      "a atualização foi instalada, mas o Agent não pôde ser reiniciado (" +
                          std::string(why) + "); feche o Agent e abra-o de novo",
                      std::nullopt};
}

// A failed installation: the record goes back into the slot unless a check has stored another
// since it was taken (that one is newer), and then the failure is answered, so that a retry
// right after the answer finds the record.
void give_back(const Call& call, std::shared_ptr<const UpdateRecord> record, std::uint64_t taken_at,
               std::string why) {
  call.state().update.lock(
      [call, record = std::move(record), taken_at, why = std::move(why)](Slot::Guard slot) {
        if (!slot->pending && slot->stored == taken_at) slot->pending = *record;
        slot.unlock();
        call.reject(update_failed(why));
      });
}

// The update is installed: the agent restarts into it once no operation is open (a restart
// replaces the window, and with it an operation the service still waits for) and the
// cancellations under way have reached their services. While an operation is open the call
// answers that the restart waits for it; otherwise it never answers, unless the restart fails.
void restart_when_idle(const Call& call, std::filesystem::path executable) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto restart = [call, executable = std::move(executable), answered] {
    call.state().cancellations.when_none([call, executable, answered] {
      if (log::enabled(log::Level::Info, kLogTarget)) {
        log::info(kLogTarget, "atualização instalada; reiniciando");
      }
      const auto restarted = call.app().restart(executable);
      if (restarted) return;
      // The new version is installed, but this process goes on (still the single instance):
      // say so rather than leave the call unanswered. A later check offers the update again.
      if (log::enabled(log::Level::Error, kLogTarget)) {
        log::error(kLogTarget, "falha ao reiniciar após a atualização: " + restarted.error());
      }
      if (!answered->exchange(true)) call.reject(restart_failed(restarted.error()));
    });
  };
  if (call.state().restart_gate->run_when_idle(std::move(restart)) != RestartGate::Outcome::Held) {
    return;
  }
  if (log::enabled(log::Level::Info, kLogTarget)) {
    log::info(kLogTarget, "atualização instalada; o reinício espera o fim da operação aberta");
  }
  nlohmann::ordered_json waiting;
  waiting["restart"] = "after_operation";
  if (!answered->exchange(true)) call.resolve(waiting);
}

}  // namespace

UpdateInfo UpdateInfo::from(const UpdateRecord& record) {
  return UpdateInfo{record.version, record.current_version, record.notes};
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["current_version"] = current_version;
  out["notes"] = or_null(notes);
  return out;
}

void check_update(const Call& call) {
  call.after_network<Checked>(
      [settings = call.app().updater_settings()]() mutable {
        Checked out;
        auto built = build_updater(std::move(settings));
        if (!built) {
          out.unavailable = built.error().message;
          return out;
        }
        auto checked = built.value().check();
        if (!checked) {
          out.failed = checked.error().message;
        } else {
          out.found = std::move(checked).value();
        }
        // An offer that every "Atualizar agora" would answer with the same refusal is not made.
        if (out.found) {
          if (auto installable = built.value().installable(*out.found); !installable) {
            out.refused = std::move(installable).error().message;
          }
        }
        return out;
      },
      [call](JobOutcome<Checked> outcome) {
        if (!outcome) {
          warn("verificação de atualização falhou: " + outcome.error());
          return call.resolve(nullptr);
        }
        Checked& checked = outcome.value();
        if (checked.unavailable) {
          warn("updater indisponível: " + *checked.unavailable);
          return call.resolve(nullptr);
        }
        if (checked.failed) {
          warn("verificação de atualização falhou: " + *checked.failed);
          return call.resolve(nullptr);
        }
        // No update: the slot keeps what it holds.
        if (!checked.found) return call.resolve(nullptr);
        // Nor for one that could not be installed.
        if (checked.refused) {
          warn("atualização " + checked.found->version + " não oferecida: " + *checked.refused);
          return call.resolve(nullptr);
        }
        auto record = std::make_shared<UpdateRecord>(std::move(*checked.found));
        call.state().update.lock([call, record = std::move(record)](Slot::Guard slot) {
          const auto info = UpdateInfo::from(*record);
          slot->pending = std::move(*record);
          ++slot->stored;
          slot.unlock();
          call.resolve(info.to_json());
        });
      });
}

void install_update(const Call& call) {
  call.state().update.lock([call](Slot::Guard slot) {
    std::optional<UpdateRecord> taken = std::exchange(slot->pending, std::nullopt);
    const std::uint64_t taken_at = slot->stored;
    slot.unlock();
    if (!taken) return call.reject(no_update());

    auto record = std::make_shared<const UpdateRecord>(std::move(*taken));
    call.after_network<Installed>(
        [settings = call.app().updater_settings(), record]() mutable -> Installed {
          auto built = build_updater(std::move(settings));
          if (!built) return built.error();
          const Updater& updater = built.value();
          if (auto installed = updater.download_and_install(*record); !installed) {
            return std::move(installed).error();
          }
          return updater.executable();
        },
        [call, record, taken_at](JobOutcome<Installed> outcome) {
          // A job that did not complete: its own description is not for the user.
          if (!outcome) {
            return give_back(call, record, taken_at,
                             "a instalação foi interrompida por um erro interno");
          }
          if (!outcome.value()) {
            return give_back(call, record, taken_at, outcome.value().error().message);
          }
          restart_when_idle(call, std::move(outcome.value()).value());
        });
  });
}

}  // namespace korvel_signing_agent_lib::commands
