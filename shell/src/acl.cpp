/*
 * Decides whether a window may run a command and whether a URL lies within a scope. Both checks
 * look at denials first and refuse whatever no allowing entry matches. Command keys are looked up
 * exactly, by binary search, while windows, webviews and URLs are compared with glob patterns.
 */
#include "korvel_shell/acl.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace korvel_shell {
namespace {

// Needs `list` sorted by key in ascending order; in an unsorted list the search can miss an entry,
// a denial included.
const CommandGrant* find(const std::vector<CommandGrant>& list, std::string_view key) {
  auto it = std::lower_bound(list.begin(), list.end(), key,
                             [](const CommandGrant& g, std::string_view k) { return g.key < k; });
  return it != list.end() && it->key == key ? &*it : nullptr;
}

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, text); });
}

// One matching window or webview pattern is enough, so a grant with both lists empty admits
// nobody.
bool admits(const Grant& grant, const Invoker& invoker) {
  if (grant.context == ExecutionContext::Local && !invoker.local) return false;
  return any_match(grant.windows, invoker.window) || any_match(grant.webviews, invoker.webview);
}

bool entry_matches(const std::string& entry_json, std::string_view url) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so such an
  // entry matches nothing.
  auto entry = nlohmann::json::parse(entry_json, nullptr, false);
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return false;
  return glob_match(it->get_ref<const std::string&>(), url);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more byte and matching resumes just after it: for
      // "a*c" and "abcc" the first "c" is tried, then given up for the last.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> check_access(const AccessTable& table, std::string_view key, const Invoker& invoker) {
  if (const auto* denied = find(table.denied, key)) {
    for (const auto& g : denied->grants) {
      if (admits(g, invoker)) {
        return std::string(key) + " is denied to window \"" + std::string(invoker.window) + "\"";
      }
    }
  }
  // Also reached when the key has a denial whose grants do not admit this invoker.
  if (const auto* allowed = find(table.allowed, key)) {
    for (const auto& g : allowed->grants) {
      if (admits(g, invoker)) return {};
    }
  }
  return std::string(key) + " is not allowed for window \"" + std::string(invoker.window) + "\"" +
         (invoker.local ? "" : " on a remote page") + " by the access-control list";
}

const Scope* group_scope(const AccessTable& table, std::string_view group) {
  auto it = table.group_scopes.find(std::string(group));
  return it == table.group_scopes.end() ? nullptr : &it->second;
}

bool url_in_scope(const Scope& scope, std::string_view url) {
  for (const auto& e : scope.denied) {
    if (entry_matches(e, url)) return false;
  }
  // An empty allowed list puts no URL in scope.
  return std::any_of(scope.allowed.begin(), scope.allowed.end(),
                     [&](const std::string& e) { return entry_matches(e, url); });
}

}  // namespace korvel_shell
