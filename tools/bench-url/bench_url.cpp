// Url::parse on typical web origins, our own domain to ASCII against the libidn2-based one it
// replaced (the baseline arm: the same url module sources built with the old domain to ASCII).
// The arms alternate within each round; every round times both on the same origins, and the figure
// is the ratio ours / baseline per round: min, median and max over the rounds.
//
//   bench_url [rounds] [iterations per round]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "arm.hpp"

namespace {

const std::vector<std::string> kAscii = {
    "https://assinatura.korvel.com.br",
    "https://www.gov.br",
    "https://portal.receita.fazenda.gov.br:443",
    "https://Example.COM:8443",
    "http://localhost:3000",
    "https://sub.domain.example.co.uk",
    "https://servicos.bancodobrasil.com.br",
    "https://xn--bcher-kva.example",
};
const std::vector<std::string> kIdn = {
    "https://b\u00FCcher.example",
    "https://a\u00E7\u00E3o.com.br",
    "https://m\u00FCnchen.de",
    "https://fa\u00DF.de",
    "https://\u4F8B\u3048.\u30C6\u30B9\u30C8",
    "https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444",
    "https://\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631",
    "https://S\u00C3O-PAULO.sp.gov.br",
};

template <class Parse>
double time_arm(const std::vector<std::string>& origins, int iterations, Parse parse) {
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) {
    for (const auto& origin : origins) sink += parse(origin);
  }
  const auto end = std::chrono::steady_clock::now();
  if (sink == 0) std::abort();  // every origin parses
  return std::chrono::duration<double, std::nano>(end - start).count() /
         (static_cast<double>(iterations) * static_cast<double>(origins.size()));
}

void run(const char* name, const std::vector<std::string>& origins, int rounds, int iterations) {
  for (const auto& origin : origins) {
    const std::string a = ours_href(origin), b = baseline_href(origin);
    std::printf("  %-48s %s%s\n", origin.c_str(), a.c_str(), a == b ? "" : "  (baseline differs)");
  }
  std::vector<double> ratios, ours_ns, baseline_ns;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, b = 0;
    if (r % 2 == 0) {
      a = time_arm(origins, iterations, ours_parse);
      b = time_arm(origins, iterations, baseline_parse);
    } else {
      b = time_arm(origins, iterations, baseline_parse);
      a = time_arm(origins, iterations, ours_parse);
    }
    ours_ns.push_back(a);
    baseline_ns.push_back(b);
    ratios.push_back(a / b);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "%s: ours %.0f ns, baseline %.0f ns per parse (medians); ratio ours/baseline "
      "min %.3f median %.3f max %.3f over %d rounds\n",
      name, median(ours_ns), median(baseline_ns), *rmin, median(ratios), *rmax, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 20000;
  std::printf("Url::parse, %d rounds of %d iterations per origin\n", rounds, iterations);
  run("ASCII origins", kAscii, rounds, iterations);
  run("IDN origins", kIdn, rounds, iterations);
}
