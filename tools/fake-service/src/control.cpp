/*
 * Translates one JSON command line into calls on a FakeService and turns the result back into JSON
 * text. run_control_command parses the line, takes its single key as the command name and hands
 * the value to the matching helper. The helpers check the shape of that value themselves and
 * answer an error line before the service is changed. State lives in the FakeService alone, so
 * nothing is remembered here between lines.
 */
#include "control.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "korvel_fake_service/fake_service.hpp"

namespace korvel_fake_service {
namespace {

using nlohmann::json;

std::string error_line(std::string_view text) {
  return json{{"error", text}}.dump();
}

std::string ok_line() {
  return json{{"ok", true}}.dump();
}

std::string add(FakeService& service, const json& spec) {
  if (!spec.is_object() || !spec.contains("token") || !spec["token"].is_string()) {
    return error_line("add: a token is required");
  }
  SigningRequest request;
  request.token = spec["token"].get<std::string>();
  // Info is passed on whatever its type; when absent it stays null and add_request fills in a
  // minimal one.
  if (spec.contains("info")) request.info = spec["info"];
  if (spec.contains("algorithm") && spec["algorithm"].is_string()) {
    request.algorithm = spec["algorithm"].get<std::string>();
  }
  service.add_request(std::move(request));
  return ok_line();
}

std::string script(FakeService& service, const json& spec) {
  if (!spec.is_object() || !spec.contains("status") || !spec["status"].is_number_integer()) {
    return error_line("script: a status is required");
  }
  Answer answer;
  answer.status = spec["status"].get<int>();
  if (spec.contains("body") && spec["body"].is_string()) {
    answer.body = spec["body"].get<std::string>();
    answer.headers = {{"Content-Type", "application/json"}};
  }
  if (spec.contains("headers") && spec["headers"].is_object()) {
    // Given headers replace the JSON Content-Type set with the body, so a command with both must
    // name the content type itself. An empty object leaves the list empty.
    answer.headers.clear();
    for (const auto& [name, value] : spec["headers"].items()) {
      if (value.is_string()) answer.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (spec.contains("delay_ms") && spec["delay_ms"].is_number_integer()) {
    answer.delay = std::chrono::milliseconds(spec["delay_ms"].get<int>());
  }
  const bool has_method = spec.contains("method") && spec["method"].is_string();
  const bool has_target = spec.contains("target") && spec["target"].is_string();
  // The service has one overload for a method and target pair and one that matches anything, so
  // half a pair has no meaning and queues nothing.
  if (has_method && has_target) {
    service.script(spec["method"].get<std::string>(), spec["target"].get<std::string>(),
                   std::move(answer));
  } else if (!has_method && !has_target) {
    service.script(std::move(answer));
  } else {
    return error_line("script: give both method and target, or neither");
  }
  return ok_line();
}

std::string outcome(const FakeService& service, const json& token) {
  if (!token.is_string()) return error_line("outcome: a token is required");
  const auto seen = service.outcome(token.get<std::string>());
  if (!seen) return json(nullptr).dump();
  json out{{"fetches", seen->fetches},
           {"certificate", seen->certificate_pem.has_value()},
           {"signature_valid", nullptr},
           {"cancel_reasons", seen->cancel_reasons}};
  // Stays null until a signature has been posted, which keeps "none yet" apart from false, "posted
  // but wrong".
  if (seen->signature_valid) out["signature_valid"] = *seen->signature_valid;
  return out.dump();
}

std::string requests(const FakeService& service) {
  json out = json::array();
  for (const RecordedRequest& r : service.requests()) {
    out.push_back({{"method", r.method}, {"target", r.target}});
  }
  return out.dump();
}

}  // namespace

std::string run_control_command(FakeService& service, std::string_view line) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into an error line.
  const json command = json::parse(line, nullptr, false);
  if (command.is_discarded() || !command.is_object() || command.size() != 1) {
    return error_line("expected one JSON object with one command");
  }
  const auto item = command.items().begin();
  const std::string name = item.key();
  const json& value = item.value();
  if (name == "add") return add(service, value);
  if (name == "script") return script(service, value);
  if (name == "outcome") return outcome(service, value);
  if (name == "requests") return requests(service);
  return error_line("unknown command: " + name);
}

}  // namespace korvel_fake_service
