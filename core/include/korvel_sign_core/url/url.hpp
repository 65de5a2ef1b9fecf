#pragma once

// URLs as the WHATWG URL Standard defines them: the basic URL parser for absolute URLs (no base
// URL), serialisation, and the application/x-www-form-urlencoded format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::url {

// A parsed URL. Its parts are kept in their serialised (ASCII, percent-encoded) forms.
class Url {
 public:
  // Parses an absolute URL. The error is a short English description of the failure.
  static Result<Url, std::string> parse(std::string_view input);

  // The whole URL serialised (the "href").
  const std::string& href() const noexcept { return href_; }

  // Lower-case scheme without the ":".
  std::string_view scheme() const noexcept;
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  // The serialised host (a domain, "[ipv6]", a dotted IPv4 address, an opaque host, or empty);
  // nothing when the URL has no host.
  std::optional<std::string_view> host() const noexcept;
  // The port when the URL names one that is not the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The serialised path ("/a/b", an opaque path, or empty).
  std::string_view path() const noexcept;
  // The query and fragment without their "?" / "#"; nothing when absent (an empty one is "").
  std::optional<std::string_view> query() const noexcept;
  std::optional<std::string_view> fragment() const noexcept;
  // Whether the scheme is one of the special schemes (http, https, ws, wss, ftp, file).
  bool is_special() const noexcept;

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  Url() = default;
  friend class Parser;

  // Offsets into href_ delimit the components.
  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of ':'
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_begin_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_begin_ = 0;
  std::uint32_t path_end_ = 0;
  std::optional<std::uint32_t> query_begin_;     // index after '?'
  std::optional<std::uint32_t> fragment_begin_;  // index after '#'
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: "&"-separated, "+" as a blank, percent-decoding,
// invalid UTF-8 replaced by U+FFFD, empty pieces skipped.
FormPairs form_urlencoded_parse(std::string_view input);

// application/x-www-form-urlencoded serialising of name/value pairs.
std::string form_urlencoded_serialize(const FormPairs& pairs);

// The application/x-www-form-urlencoded form of one text (a name or a value on its own).
std::string form_urlencoded_encode(std::string_view text);

}  // namespace korvel_sign_core::url
