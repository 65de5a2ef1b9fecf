// One whole signing operation as the user waits for it: a new service client, the fetch of the
// request, the certificate choice and the signature delivery, against the fake signing service
// over loopback HTTPS. The service's CA is added to a copy of the system's CA bundle, which the
// process is pointed at through SSL_CERT_FILE, so that the trust anchors cost what they cost on
// a real system.
//
//   bench_client OPERATIONS
//
// prints, one line per operation, its wall time and the CPU time of the thread that ran it (the
// client's own work: libcurl runs in the calling thread; the service's threads are not counted),
// both in milliseconds. On a busy machine the CPU time is the steadier figure.
//
// Driven by run.py, which alternates two builds of this program.

#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "korvel_fake_service/fake_service.hpp"
#include "korvel_sign_core/service/korvel_client.hpp"

namespace {

using korvel_fake_service::FakeService;
using korvel_fake_service::RsaSigner;
using korvel_fake_service::SigningRequest;
using namespace korvel_sign_core;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system's bundle followed by `extra`, in a temporary file removed with the object.
class Bundle {
 public:
  explicit Bundle(const std::string& extra) {
    char path[] = "/tmp/korvel-bench-ca-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    path_ = path;
    std::ofstream(path_, std::ios::binary) << read_file(X509_get_default_cert_file()) << "\n"
                                           << extra;
  }
  ~Bundle() { ::unlink(path_.c_str()); }
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool operation(const FakeService& service, const RsaSigner& signer, const std::string& token) {
  auto url = url::Url::parse(service.origin() + "/");
  if (!url) return false;
  auto client = KorvelClient::create({std::move(url).value(), token});
  if (!client) return false;
  auto info = client->get_request();
  if (!info) return false;
  auto prepared = client->post_certificate({signer.cert_pem(), {}});
  if (!prepared) return false;
  const auto signature = signer.sign(prepared->bytes_to_sign);
  auto completed = client->post_signature(SignatureSubmission::from_signature(signature));
  return completed && completed->status == "signed";
}

}  // namespace

int main(int argc, char** argv) {
  const int operations = argc > 1 ? std::atoi(argv[1]) : 10;
  FakeService service(FakeService::Transport::Https);
  const Bundle bundle(service.ca_pem());
  ::setenv("SSL_CERT_FILE", bundle.path().c_str(), 1);
  const RsaSigner signer("Titular de Teste");

  for (int i = 0; i < operations; ++i) {
    const std::string token = "bench-" + std::to_string(i);
    service.add_request(SigningRequest{token});
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    if (!operation(service, signer, token)) {
      std::fprintf(stderr, "operation %d failed\n", i);
      return 1;
    }
    const double cpu = thread_cpu_ms() - cpu_start;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %.3f\n", took.count(), cpu);
  }
  return 0;
}
