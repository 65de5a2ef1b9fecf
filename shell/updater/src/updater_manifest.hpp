#pragma once

// The update server's answer: the manifest's two forms (a single package, or one package per
// platform) and the endpoint URL's placeholders.

#include <optional>
#include <string>
#include <string_view>

#include "korvel_base/result.hpp"

namespace korvel_updater::detail {

struct Manifest {
  std::string version;  // "version", or "name" when "version" is absent; not yet checked
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // an RFC 3339 date and time, as published
  std::string url;
  std::string signature;
};

// Reads a manifest. `platform` is the per-platform key without the bundle type
// ("linux-x86_64"); the key with it ("linux-x86_64-tarball") is looked up first.
korvel_base::Result<Manifest, std::string> parse_manifest(std::string_view body,
                                                          std::string_view platform,
                                                          std::string_view bundle_type);

// Whether `text` is an RFC 3339 date and time ("2024-05-01T12:00:00Z", "...+03:00").
bool is_rfc3339(std::string_view text);

struct Placeholders {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}: first their
// percent-encoded forms ("%7B%7Btarget%7D%7D"), then the plain ones.
std::string replace_placeholders(std::string url, const Placeholders& values);

}  // namespace korvel_updater::detail
