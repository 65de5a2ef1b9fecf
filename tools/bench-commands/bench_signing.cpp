// One whole signing operation as the user waits for it, through the agent's commands on the
// dispatcher (open_request, fetch_request, list_certificates, choose_certificate, sign, each
// answered before the next is sent, as the front end does), against a bare program doing the
// same work on libcurl, the PKCS#11 module and OpenSSL (bare_operation.hpp). Both talk to the
// fake signing service over loopback HTTPS and sign on a throw-away SoftHSM2 token.
//
//   bench_signing [--rounds N] [--batch K] [--curl-defaults] [--only agent|bare]
//                             needs softhsm2-util, pkcs11-tool and openssl (the token fixture)
//
// Trust: the service's CA is added to a copy of the system's CA bundle; the agent finds it
// through SSL_CERT_FILE (OpenSSL's default paths, as on a user's machine), the bare program is
// given its name. Both parse the bundle into a store once and hand it to every connection: the
// agent's trust anchors belong to its state, the bare program's to it. With --curl-defaults the
// bare program instead leaves the bundle to libcurl with its Debian default folder
// (CURLOPT_CAINFO and CURLOPT_CAPATH /etc/ssl/certs), which turns libcurl's CA cache off: it then
// reads the bundle on every connection, which is what a program on libcurl's defaults pays.
//
// Two phases: a running agent (one agent state for the whole phase: the provider keeps the
// certificates its last listing decoded and the trust anchors stay loaded, and the bare program
// keeps what it decoded and its anchors), then a freshly started one (a new agent state before
// each operation, made outside the timing, that has done its start's work: its modules loaded and
// its trust anchors parsed, on its pools, as a started agent does while it waits for a link; the
// bare program, whose module stays loaded, forgets what it decoded and parses its anchors again,
// also outside the timing). In each round the arms run a batch of K
// operations each, their order swapped from round to round; a round's ratio is agent/bare of the
// batch's total, of wall time and of the process's CPU time (which also counts the fake
// service's threads, the same for both arms). The program prints every round and the minimum,
// median and maximum of the ratios, and the agent's time per command.
//
// --only runs that arm alone, the running-agent phase only, N x K operations, for a profiler
// (perf record -g, callgrind).
//
// The agent logs as it does when installed: its file log (in a throw-away folder) with a copy of
// every line on standard error, which goes to /dev/null while the arms run.

#include <dlfcn.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bare_operation.hpp"
#include "bench_setup.hpp"
#include "korvel_fake_service/fake_service.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"
#include "korvel_sign_core/service/trust_anchors.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "korvel_signing_agent_lib/startup/lib.hpp"
#include "scoped_env.hpp"
#include "support/pooled_app.hpp"
#include "token_fixture.hpp"

namespace {

using korvel_fake_service::FakeService;
using korvel_fake_service::SigningRequest;
using korvel_sign_core::testing::ScopedEnv;
using korvel_sign_core::testing::TempDir;
using Clock = std::chrono::steady_clock;

FILE* out = stdout;  // our own diagnostics go to the saved standard error (see main)

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The process's context switches so far (every thread's): voluntary ones (a thread waited: for
// another thread, a peer or the disk) and involuntary ones (the scheduler took its core).
std::pair<double, double> context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_nvcsw), static_cast<double>(usage.ru_nivcsw)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* format) {
  char buffer[160];
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::snprintf(buffer, sizeof buffer, format, *lo, median(v), *hi);
  return buffer;
}

// The module initialised for the bare program; the agent's providers then share that instance
// (their C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED, so none of them finalises it).
struct Module {
  void* library = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  explicit Module(const std::string& path) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error("cannot load " + path);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    if (get == nullptr || get(&f) != CKR_OK) throw std::runtime_error("C_GetFunctionList");
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (f->C_Initialize(&args) != CKR_OK) throw std::runtime_error("C_Initialize");
  }
  ~Module() {
    f->C_Finalize(nullptr);
    dlclose(library);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
};

// The agent as the shell runs it.
struct Agent {
  std::shared_ptr<korvel_signing_agent_lib::AppState> state;
  std::unique_ptr<korvel_test::PooledApp> app;
  explicit Agent(const std::string& module) {
    state = korvel_test::state_with({{module, "SoftHSM2", true}});
    app = korvel_bench::shell_pools(state);
  }
};

constexpr std::array<const char*, 5> kSteps{"open_request", "fetch_request", "list_certificates",
                                            "choose_certificate", "sign"};
using StepTimes = std::array<std::vector<double>, kSteps.size()>;

// One operation through the commands; false when any answer is not the expected one.
bool agent_operation(korvel_test::PooledApp& app, const std::string& link,
                     const std::string& certificate_id, const std::string& pin, StepTimes& steps) {
  korvel_test::Calls calls;
  std::array<korvel_test::Answer, kSteps.size()> answers;
  std::array<Clock::time_point, kSteps.size() + 1> at;
  at[0] = Clock::now();
  answers[0] = calls.call(app, "open_request", {{"url", link}});
  at[1] = Clock::now();
  answers[1] = calls.call(app, "fetch_request");
  at[2] = Clock::now();
  answers[2] = calls.call(app, "list_certificates");
  at[3] = Clock::now();
  answers[3] = calls.call(app, "choose_certificate", {{"certId", certificate_id}});
  at[4] = Clock::now();
  answers[4] = calls.call(app, "sign", {{"pin", pin}});
  at[5] = Clock::now();
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    if (!answers[i].ok) {
      std::fprintf(out, "%s: %s\n", kSteps[i], answers[i].json.c_str());
      return false;
    }
    steps[i].push_back(std::chrono::duration<double, std::milli>(at[i + 1] - at[i]).count());
  }
  return answers[4].json.find(R"("status":"signed")") != std::string::npos &&
         answers[2].json.find(certificate_id) != std::string::npos;
}

struct Arm {
  // Prepares an operation (outside the timing) and returns the operation itself.
  std::function<std::function<bool()>(const std::string& token)> prepare;
  std::vector<double> wall, cpu;               // per batch, ms per operation
  std::vector<double> voluntary, involuntary;  // per batch, context switches per operation
};

// K operations of `arm`, timed one by one (the preparation of each left out).
void run_batch(Arm& arm, int batch, int& serial) {
  double wall = 0, cpu = 0, voluntary = 0, involuntary = 0;
  for (int i = 0; i < batch; ++i) {
    auto operation = arm.prepare("op-" + std::to_string(serial++));
    const auto switches = context_switches();
    const auto start = Clock::now();
    const double cpu_start = process_cpu_ms();
    const bool ok = operation();
    cpu += process_cpu_ms() - cpu_start;
    const auto switched = context_switches();
    voluntary += switched.first - switches.first;
    involuntary += switched.second - switches.second;
    wall += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) throw std::runtime_error("an operation failed");
  }
  arm.wall.push_back(wall / batch);
  arm.cpu.push_back(cpu / batch);
  arm.voluntary.push_back(voluntary / batch);
  arm.involuntary.push_back(involuntary / batch);
}

// Every operation of one arm, for a profiler.
void only(Arm& arm, int rounds, int batch, int& serial) {
  for (int i = 0; i < rounds; ++i) run_batch(arm, batch, serial);
  std::fprintf(stdout, "operation wall (ms per batch): %s\n",
               spread(arm.wall, "min %.2f  median %.2f  max %.2f").c_str());
  std::fprintf(stdout, "operation cpu (ms per batch): %s\n",
               spread(arm.cpu, "min %.2f  median %.2f  max %.2f").c_str());
  std::fprintf(stdout,
               "context switches per operation (median): voluntary %.1f  involuntary %.1f\n",
               median(arm.voluntary), median(arm.involuntary));
}

void compare(const char* phase, Arm& agent, Arm& bare, int rounds, int batch, int& serial,
             const StepTimes& steps, korvel_bench::BareOperation& bare_operation) {
  std::fprintf(stdout, "\n== %s ==\n", phase);
  for (int w = 0; w < 2; ++w) {  // untimed warm-up of both arms
    agent.prepare("op-" + std::to_string(serial++))();
    bare.prepare("op-" + std::to_string(serial++))();
  }
  for (auto& times : bare_operation.step_ms) times.clear();
  std::vector<double> wall_ratio, cpu_ratio;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      run_batch(agent, batch, serial);
      run_batch(bare, batch, serial);
    } else {
      run_batch(bare, batch, serial);
      run_batch(agent, batch, serial);
    }
    wall_ratio.push_back(agent.wall.back() / bare.wall.back());
    cpu_ratio.push_back(agent.cpu.back() / bare.cpu.back());
    std::fprintf(stdout,
                 "round %2d (%s first): wall agent %7.2f  bare %7.2f ms  ratio %.3f | "
                 "cpu agent %7.2f  bare %7.2f ms  ratio %.3f\n",
                 round + 1, round % 2 == 0 ? "agent" : "bare ", agent.wall.back(), bare.wall.back(),
                 wall_ratio.back(), agent.cpu.back(), bare.cpu.back(), cpu_ratio.back());
    std::fflush(stdout);
  }
  std::fprintf(stdout, "operation wall, agent (ms per batch): %s\n",
               spread(agent.wall, "min %.2f  median %.2f  max %.2f").c_str());
  std::fprintf(stdout, "operation wall, bare  (ms per batch): %s\n",
               spread(bare.wall, "min %.2f  median %.2f  max %.2f").c_str());
  std::fprintf(stdout, "ratio agent/bare, wall: %s\n",
               spread(wall_ratio, "min %.3f  median %.3f  max %.3f").c_str());
  std::fprintf(stdout, "ratio agent/bare, cpu:  %s\n",
               spread(cpu_ratio, "min %.3f  median %.3f  max %.3f").c_str());
  std::fprintf(stdout,
               "context switches per operation (median): agent voluntary %.1f  involuntary %.1f | "
               "bare voluntary %.1f  involuntary %.1f\n",
               median(agent.voluntary), median(agent.involuntary), median(bare.voluntary),
               median(bare.involuntary));
  std::fprintf(stdout, "agent per command (median ms):");
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    std::fprintf(stdout, "  %s %.2f", kSteps[i], median(steps[i]));
  }
  std::fprintf(stdout, "\nbare per step (median ms):");
  for (std::size_t i = 0; i < bare_operation.kSteps.size(); ++i) {
    std::fprintf(stdout, "  %s %.2f", bare_operation.kSteps[i], median(bare_operation.step_ms[i]));
  }
  std::fprintf(stdout, "\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  int batch = 5;
  bool curl_defaults = false;
  std::string only_arm;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--batch" && i + 1 < argc) {
      batch = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--curl-defaults") {
      curl_defaults = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only_arm = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--rounds N] [--batch K] [--curl-defaults] [--only agent|bare]\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    std::string why;
    const auto token = korvel_test::TokenFixture::make(why);
    if (!token) {
      std::fprintf(stderr, "bench_signing: %s\n", why.c_str());
      return 77;
    }
    const korvel_bench::AgentSurroundings surroundings(*token);
    const ScopedEnv trusted("KORVEL_AGENT_TRUSTED", std::nullopt);

    FakeService service(FakeService::Transport::Https);
    const TempDir trust_dir("korvel-bench-ca");
    const std::string bundle = (trust_dir.path() / "ca-certificates.crt").string();
    std::ofstream(bundle, std::ios::binary) << read_file(X509_get_default_cert_file()) << "\n"
                                            << service.ca_pem();
    const ScopedEnv ssl_cert_file("SSL_CERT_FILE", bundle);
    std::string ca_dir;
    if (curl_defaults) {
      const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
      ca_dir = env_dir != nullptr ? env_dir : X509_get_default_cert_dir();
    }

    const std::string module = token->module().string();
    const std::string certificate_id = token->pf().fingerprint;
    const std::string pin = token->pin();
    Module bare_module(module);
    korvel_bench::BareOperation bare_operation(bare_module.f, pin, bundle, ca_dir,
                                               korvel_sign_core::KorvelClient::user_agent());

    std::fprintf(stdout,
                 "bench_signing: %d rounds of %d operations per arm, arms alternating; "
                 "bare CA folder: %s\n",
                 rounds, batch,
                 ca_dir.empty() ? "none (bundle parsed once into a shared store)"
                                : (ca_dir + " (libcurl's CA cache off)").c_str());
    out = korvel_bench::quiet_stderr();
    korvel_signing_agent_lib::logging::init();
    int serial = 0;

    {
      Agent agent(module);
      StepTimes steps;
      Arm agent_arm{[&](const std::string& name) -> std::function<bool()> {
                      service.add_request(SigningRequest{name});
                      const std::string link = korvel_test::launch_link(service.origin(), name);
                      return [&, link] {
                        return agent_operation(*agent.app, link, certificate_id, pin, steps);
                      };
                    },
                    {},
                    {},
                    {},
                    {}};
      Arm bare_arm{[&](const std::string& name) -> std::function<bool()> {
                     service.add_request(SigningRequest{name});
                     return [&, name] {
                       const std::string status =
                           bare_operation.run(service.origin(), name, certificate_id);
                       if (status != "signed") std::fprintf(out, "bare: %s\n", status.c_str());
                       return status == "signed";
                     };
                   },
                   {},
                   {},
                   {},
                   {}};
      if (only_arm == "agent") {
        only(agent_arm, rounds, batch, serial);
        return 0;
      }
      if (only_arm == "bare") {
        only(bare_arm, rounds, batch, serial);
        return 0;
      }
      compare("a running agent (one state; certificates decoded by the last listing kept)",
              agent_arm, bare_arm, rounds, batch, serial, steps, bare_operation);
    }
    {
      std::unique_ptr<Agent> agent;
      StepTimes steps;
      Arm agent_arm{[&](const std::string& name) -> std::function<bool()> {
                      service.add_request(SigningRequest{name});
                      agent.reset();
                      agent = std::make_unique<Agent>(module);
                      // What a started agent does while it waits for a link: its start's jobs
                      // (the modules on the blocking pool, the trust anchors on the network
                      // pool), waited for here.
                      korvel_signing_agent_lib::setup_app(*agent->app, false);
                      agent->state->pkcs11->load_modules();
                      agent->state->trust_anchors->load();
                      const std::string link = korvel_test::launch_link(service.origin(), name);
                      return [&, link] {
                        return agent_operation(*agent->app, link, certificate_id, pin, steps);
                      };
                    },
                    {},
                    {},
                    {},
                    {}};
      Arm bare_arm{[&](const std::string& name) -> std::function<bool()> {
                     service.add_request(SigningRequest{name});
                     bare_operation.forget();
                     bare_operation.load_anchors();
                     return [&, name] {
                       const std::string status =
                           bare_operation.run(service.origin(), name, certificate_id);
                       if (status != "signed") std::fprintf(out, "bare: %s\n", status.c_str());
                       return status == "signed";
                     };
                   },
                   {},
                   {},
                   {},
                   {}};
      compare("a freshly started agent (new state before each operation; nothing decoded yet)",
              agent_arm, bare_arm, rounds, batch, serial, steps, bare_operation);
      agent.reset();
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(out, "bench_signing: %s\n", e.what());
    return 1;
  }
}
