/*
 * Finds the PKCS#11 modules present on the machine and reports configured ones that are absent.
 * Discovery goes through the environment variable, then the configured paths, then a built-in
 * table of usual install locations. This order matters, because a file reached twice is listed
 * once and keeps the label of its first source. Paths are checked on disk but no library is opened
 * here.
 */
#include "korvel_sign_core/pkcs11/modules.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "pkcs11/modules_detail.hpp"
#include "pkcs11/path_key.hpp"
#include "pkcs11/text.hpp"

namespace korvel_sign_core::pkcs11 {
namespace {

namespace fs = std::filesystem;

// Serves both as the variable to read and as the source given for a missing module that came from
// it.
constexpr std::string_view kEnvVar = "KORVEL_PKCS11_MODULE";
constexpr std::string_view kEnvLabel = "configurado (KORVEL_PKCS11_MODULE)";
constexpr std::string_view kConfigLabel = "configurado (agent.toml)";
constexpr std::string_view kConfigSource = "agent.toml";

#ifndef __APPLE__
// The Debian and Ubuntu multiarch library folder of the machine we are built for.
#if defined(__x86_64__)
#define KORVEL_MULTIARCH_LIB "/usr/lib/x86_64-linux-gnu"
#elif defined(__aarch64__)
#define KORVEL_MULTIARCH_LIB "/usr/lib/aarch64-linux-gnu"
#elif defined(__i386__)
#define KORVEL_MULTIARCH_LIB "/usr/lib/i386-linux-gnu"
#else
// On other machines this makes some table paths repeat, such as /usr/lib/opensc-pkcs11.so;
// add_candidate drops the second occurrence.
#define KORVEL_MULTIARCH_LIB "/usr/lib"
#endif
#endif

// One row of the built-in table. The name becomes the label of a module found through it, and the
// views point at string literals, so they stay valid for the whole run.
struct KnownModule {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> paths;  // the last component may hold one "*"
  bool test_only;
};

// Built on the first call and shared from then on. The order of the rows and of the paths within
// them sets the order of discovery.
const std::array<KnownModule, 4>& known_modules() {
#ifdef __APPLE__
  static const std::array<KnownModule, 4> table{{
      {"SafeNet eToken / Gemalto",
       "Thales (SafeNet Authentication Client)",
       {"/Library/Frameworks/eToken.framework/Versions/A/libeToken.dylib",
        "/usr/local/lib/libeToken.dylib", "/usr/local/lib/libeTPkcs11.dylib",
        "/usr/local/lib/libIDPrimePKCS11.dylib"},
       false},
      {"Watchdata",
       "Watchdata (WatchKey)",
       {"/usr/local/lib/libwdpkcs*.dylib", "/usr/local/lib/libWDP11_BR_GOV.dylib",
        "/Applications/WatchKey USB Token Admin Tool.app/Contents/MacOS/lib/libWDP11_BR_GOV.dylib",
        "/Applications/WatchKey USB Token Admin Tool.app/Contents/MacOS/lib/libwdpkcs*.dylib"},
       false},
      {"OpenSC",
       "OpenSC (cartões genéricos)",
       {"/opt/homebrew/lib/opensc-pkcs11.so", "/usr/local/lib/opensc-pkcs11.so",
        "/Library/OpenSC/lib/opensc-pkcs11.so"},
       false},
      {"SoftHSM2",
       "OpenDNSSEC (token em software, testes)",
       {"/opt/homebrew/lib/softhsm/libsofthsm2.so", "/usr/local/lib/softhsm/libsofthsm2.so"},
       true},
  }};
#else
  // Each maker's module where the maker's own packages (and, for OpenSC and SoftHSM2, the
  // distributions' packages) put it: the plain library folder, the multiarch folder of Debian and
  // Ubuntu, /usr/lib64 of RPM-based systems and the pkcs11/ or maker's folder beside them, then a
  // build installed from source under /usr/local.
  static const std::array<KnownModule, 4> table{{
      {"SafeNet eToken / Gemalto",
       "Thales (SafeNet Authentication Client)",
       {"/usr/lib/libeToken.so", "/usr/lib/libeTPkcs11.so", "/usr/lib/libIDPrimePKCS11.so",
        "/usr/lib64/libeToken.so", "/usr/lib64/libeTPkcs11.so", "/usr/lib64/libIDPrimePKCS11.so",
        "/usr/local/lib/libeToken.so"},
       false},
      {"Watchdata",
       "Watchdata (WatchKey)",
       {"/usr/lib/libwdpkcs*.so", "/usr/lib/watchdata/lib/libwdpkcs*.so",
        "/usr/lib/watchdata/ICP/lib/libwdpkcs*.so", "/usr/local/lib/libwdpkcs*.so"},
       false},
      {"OpenSC",
       "OpenSC (cartões genéricos)",
       {KORVEL_MULTIARCH_LIB "/opensc-pkcs11.so", KORVEL_MULTIARCH_LIB "/pkcs11/opensc-pkcs11.so",
        "/usr/lib64/opensc-pkcs11.so", "/usr/lib64/pkcs11/opensc-pkcs11.so",
        "/usr/lib/opensc-pkcs11.so", "/usr/lib/pkcs11/opensc-pkcs11.so",
        "/usr/local/lib/opensc-pkcs11.so", "/usr/local/lib/pkcs11/opensc-pkcs11.so"},
       false},
      {"SoftHSM2",
       "OpenDNSSEC (token em software, testes)",
       {"/usr/lib/softhsm/libsofthsm2.so", KORVEL_MULTIARCH_LIB "/softhsm/libsofthsm2.so",
        "/usr/lib64/softhsm/libsofthsm2.so", "/usr/lib64/pkcs11/libsofthsm2.so",
        "/usr/local/lib/softhsm/libsofthsm2.so"},
       true},
  }};
#endif
  return table;
}

// The pieces of KORVEL_PKCS11_MODULE: nothing when unset or not UTF-8; empty pieces skipped.
std::vector<std::string> env_pieces() {
  std::vector<std::string> pieces;
  const char* raw = std::getenv(std::string(kEnvVar).c_str());
  if (raw == nullptr) return pieces;
  const std::string_view value(raw);
  if (!utf8::is_valid(value)) return pieces;
  std::size_t pos = 0;
  // Example: "/a.so::~/b.so" has 13 characters. The pieces end at 5, 6 and 13; the middle one is
  // empty and skipped, and pos becomes 14, which ends the loop.
  while (pos <= value.size()) {
    std::size_t end = value.find(':', pos);
    if (end == std::string_view::npos) end = value.size();
    if (end > pos) pieces.emplace_back(value.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

// Prefers a non-empty HOME, then the password database entry of the real user ID; nullopt when
// neither gives a folder.
std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so result has to be tested too. The
  // strings of the entry live in buffer and must be copied before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Replaces just a leading "~/": "~/lib/x.so" becomes x.so in lib under the home folder, while "~"
// alone and "~user/x.so" stay as written. Without a known home folder the text is also kept
// unchanged.
fs::path expand_home(std::string_view text) {
  if (text.size() > 1 && text.starts_with("~/")) {
    if (auto home = home_dir()) return fs::path(*home) / text.substr(2);
  }
  return fs::path(text);
}

// Expects a "*" in the last component, which discover_modules checks beforehand. The first one is
// the wildcard; any further one is matched literally as part of the suffix.
std::vector<fs::path> scan_module_dir(const fs::path& pattern) {
  const std::string name = pattern.filename().native();
  const std::size_t star = name.find('*');
  const std::string_view prefix = std::string_view(name).substr(0, star);
  const std::string_view suffix = std::string_view(name).substr(star + 1);
  std::vector<fs::path> selected;
  std::error_code ec;
  fs::directory_iterator it(pattern.parent_path(), ec);
  // A folder that is absent or unreadable simply yields no modules.
  if (ec) return selected;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().native();
    // The length test stops prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba". For "libwdpkcs*.so" the minimum is 9 + 3 = 12, so "libwdpkcs.so" matches with nothing
    // in place of the star, but "libwdpkcs.so.1" does not.
    if (utf8::is_valid(entry) && entry.size() >= prefix.size() + suffix.size() &&
        entry.starts_with(prefix) && entry.ends_with(suffix)) {
      selected.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting keeps the discovery order the same from run to run.
  std::sort(selected.begin(), selected.end(), path_less);
  return selected;
}

}  // namespace detail

namespace {

using detail::expand_home;
using detail::scan_module_dir;

// The error_code overload turns a missing file or a denied folder into false instead of an
// exception.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

void add_candidate(std::vector<DiscoveredModule>& list, const fs::path& path,
                   std::string_view label, bool test_only) {
  if (!regular_file_at(path)) return;
  std::error_code ec;
  // Resolving links lets two names of one file count as the same module: if
  // /usr/lib64/opensc-pkcs11.so links to the copy under pkcs11/, one entry remains. Should
  // resolving fail, the path is used as given.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  const bool known = std::any_of(list.begin(), list.end(), [&](const DiscoveredModule& m) {
    return same_path(m.path, resolved);
  });
  if (!known) list.push_back({resolved, std::string(label), test_only});
}

void add_missing_candidate(std::vector<MissingModule>& list, std::string_view text,
                           std::string_view source) {
  // Compared and stored without resolving links, since canonical needs an existing file.
  const fs::path path = expand_home(text);
  if (regular_file_at(path)) return;
  const bool known = std::any_of(list.begin(), list.end(),
                                 [&](const MissingModule& m) { return same_path(m.path, path); });
  if (!known) list.push_back({path, source});
}

}  // namespace

// A module named in the environment or the configuration is added with test_only false, even if
// the table marks the same file as a test module, because the earlier entry stays.
std::vector<DiscoveredModule> discover_modules(const std::vector<std::string>& configured) {
  std::vector<DiscoveredModule> list;
  for (const std::string& piece : env_pieces()) {
    add_candidate(list, expand_home(piece), kEnvLabel, false);
  }
  for (const std::string& path : configured) {
    add_candidate(list, expand_home(utf8::lossy(path)), kConfigLabel, false);
  }
  for (const KnownModule& row : known_modules()) {
    for (std::string_view pattern : row.paths) {
      const fs::path expanded = expand_home(pattern);
      const std::string last = expanded.filename().native();
      // Wildcards are honoured for table rows alone; a "*" in an environment or configured path is
      // taken as a literal character.
      if (utf8::is_valid(last) && last.find('*') != std::string::npos) {
        for (const fs::path& found : scan_module_dir(expanded)) {
          add_candidate(list, found, row.name, row.test_only);
        }
      } else {
        add_candidate(list, expanded, row.name, row.test_only);
      }
    }
  }
  return list;
}

// The built-in table is not consulted, so a usual location with no file there is not reported. A
// path given in both sources appears once, attributed to the environment variable.
std::vector<MissingModule> missing_modules(const std::vector<std::string>& configured) {
  std::vector<MissingModule> list;
  for (const std::string& piece : env_pieces()) add_missing_candidate(list, piece, kEnvVar);
  for (const std::string& path : configured) {
    add_missing_candidate(list, utf8::lossy(path), kConfigSource);
  }
  return list;
}

// Gives "libeToken.so" for "/usr/lib/libeToken.so". Where the last component is no usable name, as
// in "/" or "..", or there are no components, the whole path is returned.
std::string short_name(const std::filesystem::path& path) {
  const auto parts = detail::components(path);
  if (!parts.empty()) {
    const std::string_view last = parts.back();
    if (last != "/" && last != "." && last != "..") return utf8::lossy(last);
  }
  return utf8::path_text(path);
}

}  // namespace korvel_sign_core::pkcs11
