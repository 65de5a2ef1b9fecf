/*
 * Creates the test token by running a shell script as a child process and reading back what it
 * wrote. TokenFixture::make checks for the tools, runs the script with its output in a log, loads
 * the NAME=value lines of fixture.env into values_, and then builds the four certificates from
 * them. run_program does the spawning, both for the script and for later commands against the
 * token.
 */
#include "token_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvel_test {
namespace {

constexpr const char* kScript = KORVEL_SOURCE_DIR "/tools/token-fixture/make-token.sh";

bool in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A file that cannot be opened gives an empty string here, whereas read_file throws.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes two digits at a time, so "a1" gives the single byte A1; an odd last digit is dropped.
TokenFixture::Bytes from_hex(std::string_view hex) {
  TokenFixture::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int run_program(const std::vector<std::string>& argv,
                const std::map<std::string, std::string>& extra_env,
                const std::filesystem::path& output) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Inherited variables that extra_env also names are left out, so the child sees one value for
    // them, the new one.
    if (!extra_env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, because a later push_back could move the
  // strings.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open: standard error becomes a copy of the redirected standard output, so both
  // share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means try again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TokenFixture> TokenFixture::make(std::string& why) {
  for (const char* tool : {"softhsm2-util", "pkcs11-tool", "openssl", "sha256sum"}) {
    if (!in_path(tool)) {
      why = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<TokenFixture> fixture(new TokenFixture());
  const std::filesystem::path log = fixture->dir() / "make-token.log";
  const int status = run_program({"bash", kScript, fixture->dir().string()}, {}, log);
  if (status == 3) {  // the script's "tool or module missing"
    // The log lies in the fixture's temporary folder, so it is read before returning destroys the
    // fixture.
    why = read_text(log);
    return nullptr;
  }
  if (status != 0) {
    throw std::runtime_error("make-token.sh failed (" + std::to_string(status) + "):\n" +
                             read_text(log));
  }
  std::istringstream env(read_text(fixture->dir() / "fixture.env"));
  std::string line;
  while (std::getline(env, line)) {
    // Splits at the first '=', so "A=b=c" stores "b=c" under A. Lines without '=' are skipped.
    const auto eq = line.find('=');
    if (eq != std::string::npos) fixture->values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // certificate() looks its keys up in values_, so these calls must come after the loop.
  fixture->pf_ = fixture->certificate("KORVEL_FIXTURE_PF");
  fixture->pj_ = fixture->certificate("KORVEL_FIXTURE_PJ");
  fixture->intermediate_ = fixture->certificate("KORVEL_FIXTURE_INTERMEDIATE");
  fixture->root_ = fixture->certificate("KORVEL_FIXTURE_ROOT");
  return fixture;
}

std::string TokenFixture::value(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

TokenFixture::Certificate TokenFixture::certificate(std::string_view prefix) const {
  const std::string p(prefix);
  Certificate c;
  c.id = from_hex(value(p + "_ID"));
  c.label = value(p + "_LABEL");
  c.fingerprint = value(p + "_FINGERPRINT");
  // A missing id, label or fingerprint stays empty, but a missing _CERT entry gives an empty path,
  // and read_file throws.
  c.der = read_file(value(p + "_CERT"));
  return c;
}

int TokenFixture::run(const std::vector<std::string>& argv,
                      const std::filesystem::path& output) const {
  // The variable is set for the child only; this process's own environment is unchanged.
  return run_program(argv, {{"SOFTHSM2_CONF", softhsm2_conf()}}, output);
}

}  // namespace korvel_test
