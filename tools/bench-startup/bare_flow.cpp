// korvel_bench_bare_flow LINK
//
// The work that lies under a launch link's road to the certificate list, done bare: the
// service's request fetched over HTTPS by a new service client (as the agent's open_request and
// fetch_request do), then the certificates listed from the PKCS#11 modules (as list_certificates
// does). Before the clock starts, the modules are loaded and their tokens probed once, as the
// running agent's idle screen has done before a link arrives.
//
// Prints one line: https_ms=T listing_ms=T sum_ms=T certificates=N
// The modules come from discovery (KORVEL_PKCS11_MODULE included), the CA bundle from
// SSL_CERT_FILE, like the agent's. Exit status 1 when a step fails.

#include <chrono>
#include <cstdio>
#include <string>

#include "korvel_sign_core/korvel_client.hpp"
#include "korvel_sign_core/pkcs11/provider.hpp"
#include "korvel_sign_core/protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel_sign_core;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LINK\n", argv[0]);
    return 2;
  }
  const auto provider = pkcs11::Pkcs11Provider::discover({});
  (void)provider->tokens();

  const auto start = Clock::now();
  auto launch = protocol::parse_launch_url(argv[1]);
  if (!launch) {
    std::fprintf(stderr, "link: %s\n", launch.error().message().c_str());
    return 1;
  }
  auto client = KorvelClient::create(launch.value());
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
