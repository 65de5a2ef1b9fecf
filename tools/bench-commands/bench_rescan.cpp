// The agent's memory and open file descriptors over an hour of the front end's waiting loop: 1,800
// rescan_certificates calls (one every 2 s), with SoftHSM2 (a throw-away token holding two
// signing certificates) and OpenSC's module configured through KORVEL_PKCS11_MODULE. Every
// rescan unloads the modules (C_Finalize, dlclose) and loads them again.
//
//   bench_rescan [--calls N] [--every M] [--opensc PATH]
//                             needs softhsm2-util, pkcs11-tool and openssl (the token fixture)
//
// The commands run in this process through the dispatcher, on a worker pool and a blocking pool
// as the shell's, over an agent state built as the agent builds it at start (its configuration
// file, then discovery with KORVEL_PKCS11_MODULE set), with the agent's own file log. The calls
// follow one another without the 2 s pause: nothing in a rescan depends on the clock.
//
// Samples after the first call and then every M calls (100): the resident set (VmRSS), the bytes
// the allocator has handed out and not had back (mallinfo2: uordblks + hblkhd), the open file
// descriptors (/proc/self/fd) and the threads. The verdict: descriptors and threads unchanged from
// the sample at M calls on, and the least-squares growth of RSS and of live bytes over the
// samples from M calls on below what noise allows (the larger of twice the spread of the residuals
// and 256 KiB for live bytes, 1 MiB for RSS).

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_setup.hpp"
#include "korvel_sign_core/config/config.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"
#include "scoped_env.hpp"
#include "token_fixture.hpp"

namespace {

using korvel_sign_core::testing::ScopedEnv;

FILE* out = stdout;  // our own diagnostics go to the saved standard error (see main)

struct Sample {
  int calls = 0;
  double rss_kib = 0;
  double live_kib = 0;
  long fds = 0;
  long threads = 0;
};

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

long open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the folder's own descriptor
}

Sample sample(int calls) {
  const struct mallinfo2 info = ::mallinfo2();
  return Sample{calls, static_cast<double>(status_field("VmRSS")),
                static_cast<double>(info.uordblks + info.hblkhd) / 1024.0, open_fds(),
                status_field("Threads")};
}

// Least-squares growth over the samples' span and twice the spread of the residuals, in the
// unit of `value`.
struct Trend {
  double growth = 0;
  double noise = 0;
};

template <class Get>
Trend trend(const std::vector<Sample>& s, Get value) {
  const double n = static_cast<double>(s.size());
  double mx = 0, my = 0;
  for (const Sample& x : s) {
    mx += x.calls / n;
    my += value(x) / n;
  }
  double sxy = 0, sxx = 0;
  for (const Sample& x : s) {
    sxy += (x.calls - mx) * (value(x) - my);
    sxx += (x.calls - mx) * (x.calls - mx);
  }
  const double slope = sxx > 0 ? sxy / sxx : 0;
  double lo = 0, hi = 0;
  for (const Sample& x : s) {
    const double residual = value(x) - (my + slope * (x.calls - mx));
    lo = std::min(lo, residual);
    hi = std::max(hi, residual);
  }
  return Trend{slope * (s.back().calls - s.front().calls), 2 * (hi - lo)};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1800;
  int every = 100;
  std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--calls" && i + 1 < argc) {
      calls = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--every" && i + 1 < argc) {
      every = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--opensc" && i + 1 < argc) {
      opensc = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--every M] [--opensc PATH]\n", argv[0]);
      return 2;
    }
  }
  try {
    std::string why;
    const auto token = korvel_test::TokenFixture::make(why);
    if (!token) {
      std::fprintf(stderr, "bench_rescan: %s\n", why.c_str());
      return 77;
    }
    if (::access(opensc.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "bench_rescan: OpenSC's module not found: %s\n", opensc.c_str());
      return 77;
    }
    const korvel_bench::AgentSurroundings surroundings(*token);
    const ScopedEnv modules_env("KORVEL_PKCS11_MODULE", token->module().string() + ":" + opensc);

    out = korvel_bench::quiet_stderr();
    korvel_signing_agent_lib::logging::init();

    // As the agent starts: its configuration, then discovery.
    korvel_sign_core::config::AgentConfig config;
    if (auto loaded = korvel_sign_core::config::AgentConfig::load()) config = std::move(*loaded);
    auto provider = korvel_sign_core::pkcs11::Pkcs11Provider::discover(config.pkcs11_modules);
    std::fprintf(stdout,
                 "bench_rescan: %d rescan_certificates calls, a sample every %d\nmodules:", calls,
                 every);
    for (const auto& module : provider->modules()) {
      std::fprintf(stdout, " %s (%s)", module.path.c_str(), module.label.c_str());
    }
    std::fprintf(stdout, "\n");
    auto state = std::make_shared<korvel_signing_agent_lib::AppState>(
        std::move(config), std::move(provider), std::nullopt, false);
    const auto app = korvel_bench::shell_pools(state);

    std::vector<Sample> samples;
    std::size_t certificates = 0;
    for (int i = 1; i <= calls; ++i) {
      korvel_test::Calls one;
      const korvel_test::Answer answer = one.call(*app, "rescan_certificates");
      if (!answer.ok) {
        std::fprintf(out, "bench_rescan: call %d failed: %s\n", i, answer.json.c_str());
        return 1;
      }
      if (i == 1) {
        certificates = answer.value().size();
        std::fprintf(stdout, "first answer: %zu certificates\n", certificates);
      } else if (answer.value().size() != certificates) {
        std::fprintf(out, "bench_rescan: call %d listed %zu certificates\n", i,
                     answer.value().size());
        return 1;
      }
      if (i == 1 || i % every == 0) {
        samples.push_back(sample(i));
        const Sample& s = samples.back();
        std::fprintf(stdout, "calls %5d  rss %8.0f KiB  live %8.1f KiB  fds %3ld  threads %3ld\n",
                     s.calls, s.rss_kib, s.live_kib, s.fds, s.threads);
        std::fflush(stdout);
      }
    }

    // The verdict over the samples from `every` calls on (the first call's loads settle first).
    std::vector<Sample> settled(samples.begin() + (samples.size() > 2 ? 1 : 0), samples.end());
    if (settled.size() < 3) {
      std::fprintf(stdout, "too few samples for a verdict\n");
      return 0;
    }
    const Trend rss = trend(settled, [](const Sample& s) { return s.rss_kib; });
    const Trend live = trend(settled, [](const Sample& s) { return s.live_kib; });
    const auto [fd_lo, fd_hi] =
        std::minmax_element(settled.begin(), settled.end(),
                            [](const Sample& a, const Sample& b) { return a.fds < b.fds; });
    const auto [th_lo, th_hi] =
        std::minmax_element(settled.begin(), settled.end(),
                            [](const Sample& a, const Sample& b) { return a.threads < b.threads; });
    const double rss_allowed = std::max(rss.noise, 1024.0);
    const double live_allowed = std::max(live.noise, 256.0);
    const bool fds_flat = fd_lo->fds == fd_hi->fds;
    const bool threads_flat = th_lo->threads == th_hi->threads;
    const bool rss_flat = rss.growth < rss_allowed;
    const bool live_flat = live.growth < live_allowed;
    std::fprintf(stdout,
                 "\nfrom %d to %d calls:\n"
                 "  rss:     fitted growth %+8.1f KiB (allowed %.1f)  %s\n"
                 "  live:    fitted growth %+8.1f KiB (allowed %.1f)  %s\n"
                 "  fds:     %ld..%ld  %s\n"
                 "  threads: %ld..%ld  %s\n"
                 "verdict: %s\n",
                 settled.front().calls, settled.back().calls, rss.growth, rss_allowed,
                 rss_flat ? "flat" : "GROWS", live.growth, live_allowed,
                 live_flat ? "flat" : "GROWS", fd_lo->fds, fd_hi->fds, fds_flat ? "flat" : "GROWS",
                 th_lo->threads, th_hi->threads, threads_flat ? "flat" : "GROWS",
                 fds_flat && threads_flat && rss_flat && live_flat ? "FLAT (no growth beyond noise)"
                                                                   : "GROWTH");
    // Whether what growth there is slows down (a cache or an arena filling up) or keeps its pace
    // (a leak): the fitted growth of each half of the samples.
    const std::size_t half = settled.size() / 2;
    const std::vector<Sample> first(settled.begin(), settled.begin() + half + 1);
    const std::vector<Sample> second(settled.begin() + half, settled.end());
    std::fprintf(
        stdout,
        "halves (calls %d-%d, %d-%d): rss %+.1f then %+.1f KiB, live %+.1f then %+.1f KiB\n",
        first.front().calls, first.back().calls, second.front().calls, second.back().calls,
        trend(first, [](const Sample& x) { return x.rss_kib; }).growth,
        trend(second, [](const Sample& x) { return x.rss_kib; }).growth,
        trend(first, [](const Sample& x) { return x.live_kib; }).growth,
        trend(second, [](const Sample& x) { return x.live_kib; }).growth);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(out, "bench_rescan: %s\n", e.what());
    return 1;
  }
}
