/*
 * Builds a Content-Security-Policy by adding script hashes to a base policy. The policy is split
 * at semicolons into trimmed directives, the hashes go into script-src, and the directives are
 * joined again in their order. Without hashes, only spacing and empty directives can change.
 */
#include "korvel_shell/csp.hpp"

#include <vector>

namespace korvel_shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view directive_name(std::string_view d) {
  return d.substr(0, d.find(' '));
}

}  // namespace

std::string build_content_security_policy(std::string_view policy,
                                          const std::vector<std::string>& global_hashes,
                                          const std::vector<std::string>& page_hashes) {
  std::vector<std::string> directives;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view d = trim(policy.substr(0, semi));
    if (!d.empty()) directives.emplace_back(d);
    // npos + 1 wraps to 0, so without this exit the last directive would be read for ever.
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  std::string hashes;
  for (const auto* list : {&global_hashes, &page_hashes}) {
    for (const auto& h : *list) hashes += " " + h;
  }
  if (!hashes.empty()) {
    bool added = false;
    for (auto& d : directives) {
      if (directive_name(d) == "script-src") {
        d += hashes;
        added = true;
      }
    }
    // A script-src takes the place of default-src for scripts, so the new one starts from its
    // sources: "default-src 'self'" with the hash 'sha256-x' gains "script-src 'self' 'sha256-x'".
    if (!added) {
      std::string script = "script-src";
      for (const auto& d : directives) {
        if (directive_name(d) == "default-src")
          script += d.substr(std::string("default-src").size());
      }
      directives.push_back(script + hashes);
    }
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace korvel_shell
