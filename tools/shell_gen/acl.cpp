// Builds the permission groups from the permission data file by the group rule (every command
// gets "allow-<command>" and "deny-<command>", underscores turned into hyphens; scope
// permissions name no command), resolves the capability file into the access table, and writes
// both as C++ code.

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "gen.hpp"

namespace shell_gen {
namespace {

using json = nlohmann::ordered_json;

// One permission of a group. Command permissions fill allow or deny with a single command name;
// scope permissions leave both empty and fill the scope lists.
struct Permission {
  std::string id;
  std::vector<std::string> allow, deny;
  // Kept apart from the lists because a scope permission with no entries is still generated as a
  // scope, not as std::nullopt.
  bool has_scope = false;
  std::vector<std::string> scope_allow, scope_deny;  // JSON texts
};

struct Group {
  std::string id;
  // Members are either names within this group or full references such as "core:window:default".
  std::vector<std::string> default_set;
  // Sorted by identifier, so the generated code does not depend on the order of commands in the
  // data file.
  std::map<std::string, Permission> permissions;
};

std::string hyphens(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// "core:window" -> "window"; plugins keep their name.
std::string short_name(const std::string& group) {
  return group.rfind("core:", 0) == 0 ? group.substr(5) : group;
}

// Looks up references in groups. The results point into the permissions stored here, so groups
// must be filled before the first expansion and left alone while the results are in use. When an
// expansion returns false, error holds the reason and the output may hold part of the result, so
// callers give up.
struct Resolver {
  std::map<std::string, Group> groups;
  std::string error;

  // Expands a reference "<group>:<permission or set>" into single permissions.
  bool expand(const std::string& ref, std::vector<std::pair<std::string, const Permission*>>& out,
              int depth = 0) {
    // Stops sets that refer to each other: if "a:default" lists "b:default" and the other way
    // round, depth grows by one with each step and the expansion fails at 9.
    if (depth > 8) {
      error = "permission sets nest too deeply at " + ref;
      return false;
    }
    // Split at the last colon, because group names may contain one: "core:window:allow-close"
    // gives the group "core:window" and the permission "allow-close".
    auto colon = ref.rfind(':');
    if (colon == std::string::npos) {
      error = "permission reference without a group: " + ref;
      return false;
    }
    std::string group_id = ref.substr(0, colon), id = ref.substr(colon + 1);
    auto g = groups.find(group_id);
    if (g == groups.end()) {
      error = "unknown permission group " + group_id + " in " + ref;
      return false;
    }
    return expand_in(g->second, id, out, depth);
  }

  bool expand_in(const Group& g, const std::string& id,
                 std::vector<std::pair<std::string, const Permission*>>& out, int depth) {
    // "default" is a reserved name for the group's set, so it is handled before the permissions
    // are searched.
    if (id == "default") {
      for (const auto& member : g.default_set) {
        // A member with a colon may lead to another group and takes the full lookup; a bare name
        // stays in this group.
        bool ok = member.find(':') != std::string::npos ? expand(member, out, depth + 1)
                                                        : expand_in(g, member, out, depth + 1);
        if (!ok) return false;
      }
      return true;
    }
    auto p = g.permissions.find(id);
    if (p == g.permissions.end()) {
      error = "unknown permission " + id + " in group " + g.id;
      return false;
    }
    // Repeats are not filtered here: a permission reached by two paths appears twice, and
    // run_acl() merges the commands and scope entries.
    out.emplace_back(g.id, &p->second);
    return true;
  }
};

// Writes a braced C++ initializer with each item as a literal from cpp_string(); no items give
// "{}".
std::string string_list(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += cpp_string(items[i]);
  }
  return out + "}";
}

}  // namespace

// Runs in stages: read both JSON files, build the groups, check the default sets, resolve the
// capability, then compose the code. The output is written only at the end, so an error in any
// earlier stage returns 1 and leaves an existing output file untouched.
int run_acl(const std::vector<std::string>& args) {
  std::string out_path, ns, permissions_path, capability_path;
  // Arguments are read as name and value pairs. A last name without its value is not read, so its
  // path stays empty and the test below reports it.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--out")
      out_path = args[i + 1];
    else if (args[i] == "--namespace")
      ns = args[i + 1];
    else if (args[i] == "--permissions")
      permissions_path = args[i + 1];
    else if (args[i] == "--capability")
      capability_path = args[i + 1];
  }
  if (out_path.empty() || ns.empty() || permissions_path.empty() || capability_path.empty()) {
    std::fprintf(stderr,
                 "korvel_shell_gen acl: --out, --namespace, --permissions, --capability needed\n");
    return 1;
  }
  std::string text;
  json data, capability;
  try {
    if (!read_file(permissions_path, text))
      throw std::runtime_error("cannot read " + permissions_path);
    data = json::parse(text);
    if (!read_file(capability_path, text))
      throw std::runtime_error("cannot read " + capability_path);
    capability = json::parse(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_shell_gen acl: %s\n", e.what());
    return 1;
  }

  Resolver r;
  std::size_t permission_total = 0;
  try {
    for (const auto& jg : data.at("groups")) {
      Group g;
      g.id = jg.at("identifier").get<std::string>();
      g.default_set = jg.at("default").get<std::vector<std::string>>();
      for (const auto& cmd : jg.at("commands")) {
        std::string c = cmd.get<std::string>();
        // Only the identifier gets hyphens; the command keeps its own spelling. "set_title" gives
        // "allow-set-title", which allows "set_title".
        Permission allow{"allow-" + hyphens(c), {c}, {}, false, {}, {}};
        Permission deny{"deny-" + hyphens(c), {}, {c}, false, {}, {}};
        // Identifiers are compared after the hyphens are put in, so "set_title" and "set-title" in
        // one group clash as well.
        if (!g.permissions.emplace(allow.id, allow).second ||
            !g.permissions.emplace(deny.id, deny).second) {
          throw std::runtime_error("command listed twice: " + g.id + " " + c);
        }
      }
      if (jg.contains("scope_permissions")) {
        for (const auto& js : jg.at("scope_permissions")) {
          Permission p;
          p.id = js.at("identifier").get<std::string>();
          p.has_scope = true;
          // Entries are kept as JSON text. The ordered json type preserves the key order of the
          // file, so the same object with its keys in another order is a different text.
          for (const auto& e : js.value("allow", json::array())) p.scope_allow.push_back(e.dump());
          for (const auto& e : js.value("deny", json::array())) p.scope_deny.push_back(e.dump());
          if (!g.permissions.emplace(p.id, p).second) {
            throw std::runtime_error("permission listed twice: " + g.id + " " + p.id);
          }
        }
      }
      // Counted before the group is moved into the resolver on the next line.
      permission_total += g.permissions.size();
      if (!r.groups.emplace(g.id, std::move(g)).second) {
        throw std::runtime_error("group listed twice");
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_shell_gen acl: %s: %s\n", permissions_path.c_str(), e.what());
    return 1;
  }

  // Every default-set member must resolve.
  for (const auto& [id, g] : r.groups) {
    // The result is thrown away. The check catches a wrong name in a set that the capability does
    // not use and that would otherwise go unnoticed.
    std::vector<std::pair<std::string, const Permission*>> scratch;
    if (!r.expand_in(g, "default", scratch, 0)) {
      std::fprintf(stderr, "korvel_shell_gen acl: %s\n", r.error.c_str());
      return 1;
    }
  }

  // Resolve the capability.
  std::vector<std::string> windows, webviews;
  bool local = true;
  std::vector<std::pair<std::string, const Permission*>> resolved;
  try {
    // "windows" and "permissions" are required and throw when absent; "webviews" defaults to none
    // and "local" to true.
    windows = capability.at("windows").get<std::vector<std::string>>();
    webviews = capability.value("webviews", std::vector<std::string>{});
    local = capability.value("local", true);
    for (const auto& ref : capability.at("permissions")) {
      if (!r.expand(ref.get<std::string>(), resolved)) {
        std::fprintf(stderr, "korvel_shell_gen acl: %s: %s\n", capability_path.c_str(),
                     r.error.c_str());
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_shell_gen acl: %s: %s\n", capability_path.c_str(), e.what());
    return 1;
  }
  // Sets, so a command granted by several permissions is listed and counted once, in sorted order.
  std::set<std::string> allowed, denied;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> scopes;
  for (const auto& [group, p] : resolved) {
    // The key joins the short group name and the command: "core:window" with "set_title" gives
    // "plugin:window|set_title". A command both allowed and denied goes into both tables; nothing
    // is subtracted here.
    for (const auto& c : p->allow) allowed.insert("plugin:" + short_name(group) + "|" + c);
    for (const auto& c : p->deny) denied.insert("plugin:" + short_name(group) + "|" + c);
    if (p->has_scope) {
      // Creates the entry even if both lists are empty, so a resolved scope permission without
      // entries still yields a group scope.
      auto& s = scopes[short_name(group)];
      // Repeats are dropped by comparing the texts, while the order of first appearance is kept. A
      // std::set would sort the entries.
      for (const auto& e : p->scope_allow)
        if (std::find(s.first.begin(), s.first.end(), e) == s.first.end()) s.first.push_back(e);
      for (const auto& e : p->scope_deny)
        if (std::find(s.second.begin(), s.second.end(), e) == s.second.end()) s.second.push_back(e);
    }
  }

  // One capability file is read, so every table entry carries this same grant of windows, webviews
  // and context.
  std::string grant = "{{korvel_shell::Grant{" + string_list(windows) + ", " +
                      string_list(webviews) +
                      ", korvel_shell::ExecutionContext::" + (local ? "Local" : "Remote") + "}}}";
  std::string code =
      "// Generated by korvel_shell_gen from the permission data and the capability file; do not "
      "edit.\n// " +
      std::to_string(r.groups.size()) + " permission groups, " + std::to_string(permission_total) +
      " permissions, " + std::to_string(allowed.size()) +
      " allowed commands.\n#include \"korvel_shell/acl.hpp\"\n\nnamespace " + ns +
      " {\n\nkorvel_shell::AccessControl access_control() {\n"
      "  using korvel_shell::CommandPermission;\n"
      "  korvel_shell::AccessControl acl;\n";
  // All groups are written out, including those the capability never mentions; only the tables
  // further down depend on the capability.
  for (const auto& [id, g] : r.groups) {
    code += "  {\n    auto& g = acl.groups.emplace_back();\n    g.identifier = " + cpp_string(id) +
            ";\n    g.default_set = {\"default\", \"\", " + string_list(g.default_set) + "};\n";
    for (const auto& [pid, p] : g.permissions) {
      code += "    g.permissions.emplace(" + cpp_string(pid) + ", CommandPermission{" +
              cpp_string(pid) + ", " + string_list(p.allow) + ", " + string_list(p.deny) + ", ";
      // Two vectors, possibly empty, mark a scope permission; std::nullopt marks one that has no
      // scope at all.
      if (p.has_scope) {
        code += "std::vector<std::string>" + string_list(p.scope_allow) +
                ", std::vector<std::string>" + string_list(p.scope_deny) + "});\n";
      } else {
        code += "std::nullopt, std::nullopt});\n";
      }
    }
    code += "  }\n";
  }
  code += "  acl.table.allowed = {\n";
  for (const auto& key : allowed) code += "      {" + cpp_string(key) + ", " + grant + "},\n";
  code += "  };\n  acl.table.denied = {\n";
  for (const auto& key : denied) code += "      {" + cpp_string(key) + ", " + grant + "},\n";
  code += "  };\n";
  // Holds only groups from which the capability resolved a scope permission, under the same short
  // names as the command keys.
  for (const auto& [group, s] : scopes) {
    code += "  acl.table.group_scopes.emplace(" + cpp_string(group) + ", korvel_shell::Scope{" +
            string_list(s.first) + ", " + string_list(s.second) + "});\n";
  }
  code += "  return acl;\n}\n\n}  // namespace " + ns + "\n";
  if (!write_if_changed(out_path, code)) {
    std::fprintf(stderr, "korvel_shell_gen acl: cannot write %s\n", out_path.c_str());
    return 1;
  }
  std::printf("korvel_shell_gen acl: %zu groups, %zu permissions, %zu allowed commands\n",
              r.groups.size(), permission_total, allowed.size());
  return 0;
}

}  // namespace shell_gen
