/*
 * Parses an absolute URL and stores it as one serialised string with offsets to its components.
 * The input is first trimmed and made valid UTF-8, then a state machine reads it byte by byte and
 * gathers the components in the parser's members. A state may move the read position back or
 * ahead, so the main loop, the position and the current state have to be understood together.
 * After the end of input has been handled, the components are joined and their offsets recorded in
 * the same pass. The accessors cut views out of that string.
 */
#include "korvel_sign_core/url/url.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>

#include "url/detail.hpp"

namespace korvel_sign_core::url {

using detail::EncodeSet;

namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> kSpecialSchemes = {{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The comparison is exact, so the scheme must already be lower case. The pointer refers to the
// static table and stays valid; null means the scheme is not special.
const SpecialScheme* find_special(std::string_view scheme) noexcept {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

constexpr bool is_c0_control_or_space(char c) noexcept {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // controls, so the ends of UTF-8 text would be trimmed away.
  return static_cast<unsigned char>(c) <= 0x20;
}

// "." or "%2e" (any case).
bool is_single_dot(std::string_view s) noexcept {
  if (s == ".") return true;
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E');
}

// "..", ".%2e", "%2e." or "%2e%2e" (any case).
bool is_double_dot(std::string_view s) noexcept {
  auto dot_at = [&s](std::size_t i) -> std::size_t {  // length of the dot form at i, or 0
    if (i < s.size() && s[i] == '.') return 1;
    if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' &&
        (s[i + 2] == 'e' || s[i + 2] == 'E')) {
      return 3;
    }
    return 0;
  };
  const std::size_t first = dot_at(0);
  if (first == 0) return false;
  const std::size_t second = dot_at(first);
  // Both forms together must fill the segment: "..." gives 1 + 1 = 2 of 3 bytes and is an ordinary
  // name, while ".%2e" gives 1 + 3 = 4 of 4.
  return second != 0 && first + second == s.size();
}

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && detail::is_ascii_alpha(s[0]) && s[1] == ':';
}

// Longest input accepted. Launch links and origins are far shorter; the bound keeps every offset
// of the serialised URL (at most nine bytes for each input byte) within 32 bits.
constexpr std::size_t kMaxInput = std::size_t{64} << 20;

// The input with leading and trailing C0 controls and spaces removed and every tab and newline
// dropped; bytes that are not UTF-8 become U+FFFD. `storage` holds the text when it differs from
// the input.
std::string_view preprocess(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  const bool has_tab_or_newline = input.find_first_of("\t\n\r") != std::string_view::npos;
  // The usual input needs no copy: the result is then a view of the caller's bytes and `storage`
  // stays untouched.
  if (!has_tab_or_newline && utf8::is_valid(input)) return input;
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // Validity is judged after the removal because a dropped tab can bring the bytes of one
  // character together: C3 09 A9 is ill-formed, but C3 A9 is a valid sequence.
  if (utf8::is_valid(cleaned)) {
    storage = std::move(cleaned);
  } else {
    storage = utf8::lossy(cleaned);
  }
  return storage;
}

}  // namespace

// The basic URL parser's state machine, without base URL and state override.
class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit Parser(std::string_view input) : in_(input) {}

  Result<Url, std::string> run();

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kPathOrAuthority,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };
  // Lies outside 0 to 255, the range that at() gives for real bytes. The cast to unsigned char
  // there keeps byte 0xFF from looking like the end of input.
  static constexpr int kEof = -1;

  int at(std::ptrdiff_t i) const noexcept {
    if (i < 0 || static_cast<std::size_t>(i) >= in_.size()) return kEof;
    return static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]);
  }
  std::string_view remaining() const noexcept {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    // At the end of input the next index is size + 1, for which substr would throw, hence the
    // test.
    return next <= in_.size() ? in_.substr(next) : std::string_view{};
  }
  bool special() const noexcept { return special_ != nullptr; }
  // A backslash separates only in special schemes; elsewhere it is an ordinary character.
  bool is_separator(int c) const noexcept {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  bool is_slash(int c) const noexcept { return c == '/' || (special() && c == '\\'); }

  void shorten_path();
  void append_authority_buffer();
  const char* step(int c);  // one state machine step; an error text on failure
  Url assemble() const;

  std::string_view in_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::kSchemeStart;
  // The token being read: scheme, userinfo, host, port or path segment. A state that finishes a
  // token empties the buffer for the next one, except for a drive letter found in the host
  // position of a file URL.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;

  std::string scheme_;
  const SpecialScheme* special_ = nullptr;
  std::string username_;
  std::string password_;
  // No value means the URL has no authority; an empty string means an authority with an empty
  // host, which is still written as "//".
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;  // each segment as "/" + segment, or the opaque path
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

void Parser::shorten_path() {
  // A file URL keeps a lone drive letter ("/C:").
  if (scheme_ == "file" && path_.size() == 3 &&
      is_normalized_windows_drive_letter(std::string_view(path_).substr(1))) {
    return;
  }
  const auto slash = path_.rfind('/');
  // Cuts the last segment with its slash: "/a/b" becomes "/a", "/a" becomes empty, and an empty
  // path stays empty.
  if (slash != std::string::npos) path_.erase(slash);
}

// Splits at the first colon of the whole userinfo. The flag outlives the call, so when a further
// "@" brings more text, that text continues the password, and later colons belong to the password
// too.
void Parser::append_authority_buffer() {
  for (char c : buffer_) {
    if (c == ':' && !password_token_seen_) {
      password_token_seen_ = true;
      continue;
    }
    detail::append_encoded(password_token_seen_ ? password_ : username_, c, EncodeSet::kUserinfo);
  }
}

const char* Parser::step(int c) {
  // For kEof this is a meaningless byte, so each state rules out kEof before it uses `ch`.
  const char ch = static_cast<char>(c);
  switch (state_) {
    case State::kSchemeStart:
      if (c != kEof && detail::is_ascii_alpha(ch)) {
        buffer_.push_back(detail::to_ascii_lower(ch));
        state_ = State::kScheme;
        return nullptr;
      }
      return "missing scheme";

    case State::kScheme:
      if (c != kEof && (detail::is_ascii_alpha(ch) || detail::is_ascii_digit(ch) || ch == '+' ||
                        ch == '-' || ch == '.')) {
        buffer_.push_back(detail::to_ascii_lower(ch));
        return nullptr;
      }
      // There is no base URL to resolve against, so text without a scheme is an error:
      // "example.com/a" is collected up to the slash and refused there.
      if (c != ':') return "missing scheme";
      scheme_ = std::move(buffer_);
      buffer_.clear();
      special_ = find_special(scheme_);
      // "file" is in the special table as well, so it must be tested first to get its own states.
      if (scheme_ == "file") {
        state_ = State::kFile;
      } else if (special()) {
        state_ = State::kSpecialAuthoritySlashes;
      } else if (remaining().starts_with('/')) {
        state_ = State::kPathOrAuthority;
        // Skips the slash just seen; the loop's own increment then lands on the character after
        // it.
        ++pointer_;
      } else {
        opaque_path_ = true;
        state_ = State::kOpaquePath;
      }
      return nullptr;

    case State::kSpecialAuthoritySlashes:
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining().starts_with('/')) {
        ++pointer_;
      } else {
        --pointer_;
      }
      return nullptr;

    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --pointer_;
      }
      return nullptr;

    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return nullptr;

    case State::kAuthority:
      if (c == '@') {
        // A further "@" shows that the earlier one belonged to the userinfo. In "a@b@h" the second
        // one turns the buffer "b" into "%40b", which is added to the username "a".
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        append_authority_buffer();
        buffer_.clear();
      } else if (is_separator(c)) {
        if (at_sign_seen_ && buffer_.empty()) return "empty host";
        pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_.push_back(ch);
      }
      return nullptr;

    case State::kHost:
      // Inside brackets a colon is part of an IPv6 address and does not start a port.
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) return "empty host";
        auto host = detail::parse_host(buffer_, !special());
        if (!host) return host.error();
        host_ = std::move(*host);
        buffer_.clear();
        state_ = State::kPort;
      } else if (is_separator(c)) {
        // The separator is left for the path start state, which needs it to tell path, query and
        // fragment apart.
        --pointer_;
        if (special() && buffer_.empty()) return "empty host";
        auto host = detail::parse_host(buffer_, !special());
        if (!host) return host.error();
        host_ = std::move(*host);
        buffer_.clear();
        state_ = State::kPathStart;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(ch);
      }
      return nullptr;

    case State::kPort:
      if (c != kEof && detail::is_ascii_digit(ch)) {
        buffer_.push_back(ch);
      } else if (is_separator(c)) {
        if (!buffer_.empty()) {
          std::uint32_t value = 0;
          for (char d : buffer_) {
            value = value * 10 + static_cast<std::uint32_t>(d - '0');
            // Tested after each digit, so the value never exceeds 655359 before the test and
            // cannot overflow, however many digits follow. Leading zeros are accepted: "00080" is
            // 80.
            if (value > std::numeric_limits<std::uint16_t>::max()) return "port out of range";
          }
          const auto port = static_cast<std::uint16_t>(value);
          if (special() && special_->default_port == port) {
            port_.reset();
          } else {
            port_ = port;
          }
          buffer_.clear();
        }
        state_ = State::kPathStart;
        --pointer_;
      } else {
        return "invalid port";
      }
      return nullptr;

    case State::kFile:
      host_.emplace();
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return nullptr;

    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return nullptr;

    case State::kFileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
          // The drive letter stays in the buffer and becomes the path's first segment.
          state_ = State::kPath;
        } else if (buffer_.empty()) {
          host_.emplace();
          state_ = State::kPathStart;
        } else {
          auto host = detail::parse_host(buffer_, false);
          if (!host) return host.error();
          host_ = std::move(*host);
          // An explicit "localhost" is the same as no host name in a file URL.
          if (*host_ == "localhost") host_->clear();
          buffer_.clear();
          state_ = State::kPathStart;
        }
      } else {
        buffer_.push_back(ch);
      }
      return nullptr;

    case State::kPathStart:
      if (special()) {
        state_ = State::kPath;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        query_.emplace();
        state_ = State::kQuery;
      } else if (c == '#') {
        fragment_.emplace();
        state_ = State::kFragment;
      } else if (c != kEof) {
        state_ = State::kPath;
        if (c != '/') --pointer_;
      }
      return nullptr;

    case State::kPath:
      if (is_separator(c)) {
        const bool slash = is_slash(c);
        if (is_double_dot(buffer_)) {
          shorten_path();
          // A dot segment that ends the path leaves a trailing slash: "/a/.." shortens to nothing
          // and becomes "/". When a slash follows, the next segment brings its own, so "/a/../b"
          // becomes "/b".
          if (!slash) path_.push_back('/');
        } else if (is_single_dot(buffer_)) {
          if (!slash) path_.push_back('/');
        } else {
          // Only the first segment of a file URL can be a drive letter; "C|" is stored as "C:",
          // the form that shorten_path() recognises and keeps.
          if (scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          path_.push_back('/');
          path_ += buffer_;
        }
        buffer_.clear();
        if (c == '?') {
          query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          fragment_.emplace();
          state_ = State::kFragment;
        }
      } else {
        detail::append_encoded(buffer_, ch, EncodeSet::kPath);
      }
      return nullptr;

    case State::kOpaquePath:
      if (c == '?') {
        query_.emplace();
        state_ = State::kQuery;
      } else if (c == '#') {
        fragment_.emplace();
        state_ = State::kFragment;
      } else if (c == ' ') {
        const auto rest = remaining();
        // Only the space directly before the query or fragment is encoded: with two spaces before
        // "?", the first stays a space and the second becomes "%20".
        if (rest.starts_with('?') || rest.starts_with('#')) {
          path_ += "%20";
        } else {
          path_.push_back(' ');
        }
      } else if (c != kEof) {
        detail::append_encoded(path_, ch, EncodeSet::kC0Control);
      }
      return nullptr;

    case State::kQuery:
      // Only "#" ends the query; a further "?" is part of its text.
      if (c == '#') {
        fragment_.emplace();
        state_ = State::kFragment;
      } else if (c != kEof) {
        detail::append_encoded(*query_, ch,
                               special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
      }
      return nullptr;

    case State::kFragment:
      if (c != kEof) detail::append_encoded(*fragment_, ch, EncodeSet::kFragment);
      return nullptr;
  }
  return nullptr;
}

Url Parser::assemble() const {
  Url url;
  std::string& out = url.href_;
  // The extra 16 bytes cover what is added between the components, at most 13: "://", the
  // password's colon, "@", a colon with five port digits, "?" and "#".
  out.reserve(scheme_.size() + username_.size() + password_.size() + (host_ ? host_->size() : 0) +
              path_.size() + (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) +
              16);
  auto pos = [&out] { return static_cast<std::uint32_t>(out.size()); };

  out += scheme_;
  url.scheme_end_ = pos();
  out.push_back(':');
  url.username_begin_ = url.username_end_ = pos();
  url.password_begin_ = url.password_end_ = pos();
  url.host_begin_ = url.host_end_ = pos();
  if (host_) {
    out += "//";
    url.username_begin_ = pos();
    out += username_;
    url.username_end_ = pos();
    url.password_begin_ = url.password_end_ = pos();
    // An empty password loses its colon, so "u:@h" is written "u@h"; with both parts empty the "@"
    // goes too.
    if (!password_.empty()) {
      out.push_back(':');
      url.password_begin_ = pos();
      out += password_;
      url.password_end_ = pos();
    }
    if (!username_.empty() || !password_.empty()) out.push_back('@');
    url.host_begin_ = pos();
    out += *host_;
    url.host_end_ = pos();
    if (port_) {
      out.push_back(':');
      // A 16-bit port has at most five digits, so the conversion cannot run out of room.
      char digits[8];
      const auto res = std::to_chars(digits, digits + sizeof digits, *port_);
      out.append(digits, res.ptr);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without the prefix the path's empty first segment would read as an authority.
    out += "/.";
  }
  // Taken after the "/." prefix, which is thus part of the serialised URL but not of path().
  url.path_begin_ = pos();
  out += path_;
  url.path_end_ = pos();
  if (query_) {
    out.push_back('?');
    url.query_begin_ = pos();
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    url.fragment_begin_ = pos();
    out += *fragment_;
  }
  url.port_ = port_;
  url.has_host_ = host_.has_value();
  return url;
}

Result<Url, std::string> Parser::run() {
  for (;; ++pointer_) {
    if (const char* failure = step(at(pointer_))) return unexpected(std::string(failure));
    // The position is tested after the step, so the end of input is delivered to a state as well.
    // A state that steps back from the end keeps the loop running, and the state it chose sees the
    // end in turn; this is how the last host, port or segment is completed.
    if (pointer_ >= 0 && static_cast<std::size_t>(pointer_) >= in_.size()) break;
  }
  return assemble();
}

Result<Url, std::string> Url::parse(std::string_view input) {
  if (input.size() > kMaxInput) return unexpected(std::string("input too long"));
  // Declared before the parser because the parser may view this string until run() returns. The
  // resulting Url has its own copy of the text.
  std::string storage;
  Parser parser(preprocess(input, storage));
  return parser.run();
}

// Like the other accessors, this returns a view into the Url's own string, which is valid only
// while that string lives unchanged.
std::string_view Url::scheme() const noexcept {
  return std::string_view(href_).substr(0, scheme_end_);
}

std::string_view Url::username() const noexcept {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const noexcept {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::optional<std::string_view> Url::host() const noexcept {
  // Tells a URL without authority from one with an empty host, for which an empty view is
  // returned.
  if (!has_host_) return std::nullopt;
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::string_view Url::path() const noexcept {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!query_begin_) return std::nullopt;
  // The query stops one byte before the fragment's start to leave out the "#". In "foo:a?q#f" the
  // query starts at 6 and the fragment at 8, so the end is 7 and the view is "q". A bare "?" gives
  // an empty view, not nullopt.
  const std::uint32_t end =
      fragment_begin_ ? *fragment_begin_ - 1 : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(*query_begin_, end - *query_begin_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_begin_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_begin_);
}

bool Url::is_special() const noexcept {
  // The stored scheme was lower-cased while parsing, as the exact comparison needs.
  return find_special(scheme()) != nullptr;
}

}  // namespace korvel_sign_core::url
