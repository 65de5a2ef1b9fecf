/*
 * Finds a newer version at the configured endpoints and installs it over the running installation.
 * Updater::build validates the settings once and works out which folder to replace; check then
 * asks the endpoints and returns a record of what to fetch. download_and_install takes that
 * record, makes sure the folder can be replaced, downloads the package, verifies its signature and
 * only then hands the bytes to install_package. The check and install methods are const and keep
 * no state between calls, so the record carries all that passes from one to the other.
 */
#include "korvel_updater/updater.hpp"

#include <strings.h>
#include <unistd.h>

#include <climits>

#include "install_lock.hpp"
#include "update_install.hpp"
#include "updater_http.hpp"
#include "updater_manifest.hpp"

namespace korvel_updater {
namespace {

namespace fs = std::filesystem;
using namespace detail;

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         ::strncasecmp(url.data(), kScheme.data(), kScheme.size()) == 0 &&
         url.find_first_of(" \t\r\n") == std::string_view::npos;
}

std::optional<fs::path> running_executable() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink writes no terminating null and cuts a long path silently, so a result that fills the
  // buffer is treated as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return fs::path(buf);
}

}  // namespace

Updater::Updater(UpdaterSettings settings, minisign::PublicKey key, SemVer current)
    : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

// Bad endpoints, key or version fail here, but an unknown installation folder does not: check
// still works without one, and installable refuses later.
korvel_base::Result<Updater, UpdaterError> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty())
    return UpdaterError{"nenhum endereço de atualização está configurado"};
  for (const auto& endpoint : settings.endpoints) {
    if (!is_https_url(endpoint)) {
      return UpdaterError{"o endereço de atualização não é um endereço HTTPS: " + endpoint};
    }
  }
  if (settings.pubkey.empty())
    return UpdaterError{"nenhuma chave pública de atualização está configurada"};
  auto key = minisign::PublicKey::parse(settings.pubkey);
  if (!key) return UpdaterError{std::move(key).error()};
  auto current = SemVer::parse(settings.current_version);
  if (!current) {
    return UpdaterError{"a versão em execução não é uma versão válida: " +
                        settings.current_version};
  }

  fs::path dir;
  fs::path executable = settings.executable;
  const auto running = running_executable();
  if (settings.install_dir) {
    dir = *settings.install_dir;
  } else if (running) {
    // Assumes the executable lies one folder below the installation: /opt/agent/bin/app gives the
    // folder /opt/agent and the executable bin/app.
    dir = running->parent_path().parent_path();
  }
  if (executable.empty() && running) executable = fs::path("bin") / running->filename();
  if (!dir.empty()) {
    std::error_code ec;
    // Resolves symbolic links, since check_installation refuses a folder that is itself a link. If
    // that fails, the path stays as given and is judged there.
    auto absolute = fs::weakly_canonical(dir, ec);
    if (!ec) dir = std::move(absolute);
  }

  Updater updater(std::move(settings), key.value(), std::move(*current));
  updater.install_dir_ = std::move(dir);
  updater.executable_ = std::move(executable);
  return updater;
}

fs::path Updater::executable() const {
  if (install_dir_.empty() || executable_.empty()) return {};
  return install_dir_ / executable_;
}

// Asks the endpoints in order, and the first usable answer decides, even when it says there is no
// update. A failed request, a bad status, an unreadable manifest or an invalid version moves on to
// the next. If none is usable, the error of the last one tried is returned.
korvel_base::Result<std::optional<UpdateRecord>, UpdaterError> Updater::check() const {
  const Placeholders values{settings_.current_version, std::string(kTarget), std::string(kArch),
                            std::string(kBundleType)};
  const std::string platform = std::string(kTarget) + "-" + std::string(kArch);
  UpdaterError last{"nenhum endereço de atualização está configurado"};
  for (const auto& endpoint : settings_.endpoints) {
    HttpGet get;
    get.url = replace_placeholders(endpoint, values);
    get.headers = settings_.headers;
    get.default_accept = "application/json";
    get.proxy = settings_.proxy;
    get.timeout = settings_.timeout.value_or(kDefaultCheckTimeout);
    get.max_body = kMaxManifestBytes;
    auto answered = http_get(get);
    if (!answered) {
      last = UpdaterError{std::move(answered).error()};
      continue;
    }
    const HttpAnswer& answer = answered.value();
    // Must come before the manifest is parsed: 204 counts as a success status but has no body, and
    // means there is no update.
    if (answer.status == 204) return std::optional<UpdateRecord>{};
    if (answer.status < 200 || answer.status > 299) {
      last = UpdaterError{"update endpoint did not respond with a successful status code"};
      continue;
    }
    auto parsed = parse_manifest(answer.body, platform, kBundleType);
    if (!parsed) {
      last = UpdaterError{std::move(parsed).error()};
      continue;
    }
    Manifest& manifest = parsed.value();
    const auto published = SemVer::parse(manifest.version);
    if (!published) {
      last = UpdaterError{"invalid value for `version`: \"" + manifest.version +
                          "\" is not a semantic version"};
      continue;
    }
    // Equal and older versions both end the search, so a check never offers a downgrade: with
    // 1.4.0 running, a published 1.4.0-rc.1 gives no update.
    if (!(*published > current_)) return std::optional<UpdateRecord>{};
    UpdateRecord record;
    record.version = std::move(manifest.version);
    record.current_version = settings_.current_version;
    record.notes = std::move(manifest.notes);
    record.pub_date = std::move(manifest.pub_date);
    record.download_url = std::move(manifest.url);
    record.signature = std::move(manifest.signature);
    record.headers = settings_.headers;
    record.proxy = settings_.proxy;
    // Passed on as configured, possibly unset; the default used for the check above does not carry
    // over to the download.
    record.timeout = settings_.timeout;
    return std::optional<UpdateRecord>(std::move(record));
  }
  return last;
}

korvel_base::Result<void, UpdaterError> Updater::installable(const UpdateRecord& record) const {
  if (executable_.empty()) {
    return UpdaterError{
        "o programa em execução não foi encontrado; esta instalação é atualizada por quem a "
        "instalou"};
  }
  // The limit of 0 has no effect, because check_installation does not read it; the real one is set
  // in download_and_install.
  if (auto replaceable = check_installation(Installation{install_dir_, executable_, 0});
      !replaceable) {
    return UpdaterError{std::move(replaceable).error()};
  }
  // The install's lock must be one this file system grants (or another install holds it now).
  if (auto lockable = InstallLock::usable(install_dir_); !lockable) {
    return UpdaterError{std::move(lockable).error()};
  }
  // The address comes from the record, not from the settings that build validated, so it needs its
  // own test.
  if (!is_https_url(record.download_url)) {
    return UpdaterError{"o endereço do pacote de atualização não é um endereço HTTPS: " +
                        record.download_url};
  }
  return {};
}

korvel_base::Result<void, UpdaterError> Updater::download_and_install(
    const UpdateRecord& record) const {
  // Before anything is fetched: an installation we may not replace stays as it is.
  if (auto allowed = installable(record); !allowed) return allowed;
  const Installation install{install_dir_, executable_, settings_.max_unpacked_bytes};

  HttpGet get;
  get.url = record.download_url;
  get.headers = record.headers;
  get.default_accept = "application/octet-stream";
  get.proxy = record.proxy;
  get.timeout = record.timeout;
  get.max_body = kMaxPackageBytes;
  auto answered = http_get(get);
  if (!answered) return UpdaterError{std::move(answered).error()};
  const HttpAnswer& answer = answered.value();
  if (answer.status < 200 || answer.status > 299) {
    return UpdaterError{"Download request failed with status: " + std::to_string(answer.status)};
  }

  // Must stay ahead of install_package, which does not look at signatures itself. Both get the
  // same bytes in memory, so what is unpacked is exactly what was verified.
  if (auto verified = minisign::verify(key_, record.signature, answer.body); !verified) {
    return UpdaterError{std::move(verified).error()};
  }
  if (auto installed = install_package(answer.body, install); !installed) {
    return UpdaterError{std::move(installed).error()};
  }
  return {};
}

}  // namespace korvel_updater
