// fake-signing-service: runs the fake signing service until its standard input closes or it is
// sent SIGTERM/SIGINT. Prints the port on the first line of standard output.
//
//   fake-signing-service [--tls --ca-out FILE] [--token TOKEN]... [--info FILE]
//                        [--algorithm NAME] [--control]
//
// --token serves a signing request under that token (answering its fetch with the JSON of
// --info, or a minimal request); --ca-out copies the CA of the HTTPS certificate to FILE;
// --control reads commands from standard input, one per line, and answers each on standard
// output (see control.hpp).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "control.hpp"
#include "korvel_fake_service/fake_service.hpp"

namespace {

int usage() {
  std::cerr << "usage: fake-signing-service [--tls --ca-out FILE] [--token TOKEN]... "
               "[--info FILE] [--algorithm NAME] [--control]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using korvel_fake_service::FakeService;
  bool tls = false, control = false;
  std::string ca_out, info_file, algorithm = "RSA_SHA256";
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tls") {
      tls = true;
    } else if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else if (arg == "--token" && has_value) {
      tokens.emplace_back(argv[++i]);
    } else if (arg == "--info" && has_value) {
      info_file = argv[++i];
    } else if (arg == "--algorithm" && has_value) {
      algorithm = argv[++i];
    } else if (arg == "--control") {
      control = true;
    } else {
      return usage();
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the server's threads

  try {
    nlohmann::json info;
    if (!info_file.empty()) {
      std::ifstream in(info_file);
      info = nlohmann::json::parse(in);
    }
    FakeService service(tls ? FakeService::Transport::Https : FakeService::Transport::Http);
    for (const auto& token : tokens) {
      korvel_fake_service::SigningRequest request;
      request.token = token;
      request.info = info;
      request.algorithm = algorithm;
      service.add_request(std::move(request));
    }
    if (tls && !ca_out.empty()) std::ofstream(ca_out, std::ios::binary) << service.ca_pem();
    std::cout << service.port() << std::endl;

    // Wait for SIGTERM/SIGINT, or for standard input to close; with --control, answer the
    // commands that arrive meanwhile. A signature is reported on standard error as soon as it
    // has been checked.
    sigdelset(&set, SIGPIPE);
    std::string pending;
    std::set<std::string> reported;
    for (;;) {
      for (const auto& token : tokens) {
        const auto outcome = service.outcome(token);
        if (!outcome || !outcome->signature_valid || !reported.insert(token).second) continue;
        std::cerr << "signature received for request " << token << ": "
                  << (*outcome->signature_valid ? "verified against the signer's certificate"
                                                : "INVALID")
                  << std::endl;
      }
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      const int n = ::poll(&fd, 1, 200);
      if (n > 0) {
        char buf[4096];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) break;
        if (control) {
          pending.append(buf, static_cast<std::size_t>(got));
          for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::cout << korvel_fake_service::run_control_command(service, pending.substr(0, end))
                      << std::endl;
            pending.erase(0, end + 1);
          }
        }
      }
      timespec zero{0, 0};
      if (sigtimedwait(&set, nullptr, &zero) > 0) break;
    }
    service.stop();
    for (const auto& token : tokens) {
      const auto outcome = service.outcome(token);
      std::cerr << "request fetched " << outcome->fetches << " time(s), signature "
                << (!outcome->signature_valid   ? "not received"
                    : *outcome->signature_valid ? "valid"
                                                : "INVALID")
                << ", " << outcome->cancel_reasons.size() << " cancellation(s)\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-signing-service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
