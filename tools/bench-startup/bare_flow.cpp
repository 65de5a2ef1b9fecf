// korvel_bench_bare_flow [--anchors-loaded] LINK
//
// The work that lies under a launch link's road to the certificate list, done bare: the
// service's request fetched over HTTPS by a new service client (as the agent's open_request and
// fetch_request do), then the certificates listed from the PKCS#11 modules (as list_certificates
// does). Before the clock starts, the modules are loaded and their tokens probed once, as the
// running agent's idle screen has done before a link arrives.
//
// With --anchors-loaded the TLS trust anchors are loaded before the clock starts too, as the
// running agent keeps them (without it the client loads them at its first connection, as any new
// program must).
//
// Prints one line: https_ms=T listing_ms=T sum_ms=T certificates=N
// The modules come from discovery (KORVEL_PKCS11_MODULE included), the CA bundle from
// SSL_CERT_FILE, like the agent's. Exit status 1 when a step fails.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "korvel_sign_core/launch/protocol.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"
#include "korvel_sign_core/service/trust_anchors.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel_sign_core;
  const bool anchors_loaded = argc == 3 && std::string(argv[1]) == "--anchors-loaded";
  if (argc != 2 && !anchors_loaded) {
    std::fprintf(stderr, "usage: %s [--anchors-loaded] LINK\n", argv[0]);
    return 2;
  }
  const char* link = argv[argc - 1];
  const auto provider = pkcs11::Pkcs11Provider::discover({});
  (void)provider->tokens();
  std::shared_ptr<TrustAnchors> anchors;
  if (anchors_loaded) {
    anchors = std::make_shared<TrustAnchors>();
    if (!anchors->load()) {
      std::fprintf(stderr, "the trust anchors cannot be loaded\n");
      return 1;
    }
  }

  const auto start = Clock::now();
  auto launch = protocol::parse_launch_url(link);
  if (!launch) {
    std::fprintf(stderr, "link: %s\n", launch.error().message().c_str());
    return 1;
  }
  auto client = KorvelClient::create(launch.value(), {}, anchors);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().message().c_str());
    return 1;
  }
  auto info = client.value().get_request();
  if (!info) {
    std::fprintf(stderr, "fetch: %s\n", info.error().message().c_str());
    return 1;
  }
  const double https = ms_since(start);

  const auto listing_start = Clock::now();
  auto certificates = provider->list_certificates();
  if (!certificates) {
    std::fprintf(stderr, "listing: %s\n", certificates.error().message().c_str());
    return 1;
  }
  const double listing = ms_since(listing_start);
  std::printf("https_ms=%.2f listing_ms=%.2f sum_ms=%.2f certificates=%zu\n", https, listing,
              https + listing, certificates.value().size());
  return 0;
}
