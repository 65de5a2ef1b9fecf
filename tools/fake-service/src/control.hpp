#pragma once

// The line protocol through which a test process steers a running fake-signing-service
// (`--control`): one JSON object per line in, one JSON text per line out.
//
//   {"add": {"token": T, "info": {...}?, "algorithm": A?}}   serve another signing request
//   {"script": {"method": M?, "target": P?, "status": S, "body": B?, "headers": {...}?,
//               "delay_ms": N?}}                            answer the next matching request
//   {"outcome": T}             what the service saw of request T (null when unknown):
//                              {"fetches", "certificate", "signature_valid", "cancel_reasons"}
//   {"requests": true}         every request received: [{"method", "target"}, ...]
//
// Every command answers {"ok": true} or its value; a line that cannot be read answers
// {"error": text}.

#include <string>
#include <string_view>

namespace korvel_fake_service {

class FakeService;

// Runs one command line against the service and returns its answer (one line of JSON, no line
// break).
std::string run_control_command(FakeService& service, std::string_view line);

}  // namespace korvel_fake_service
