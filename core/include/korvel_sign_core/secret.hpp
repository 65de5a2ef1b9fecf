#pragma once

#include <string>
#include <string_view>

namespace korvel_sign_core {

// Holds a secret text (the token PIN). Its memory is wiped when the holder is released or
// cleared; it is never copied implicitly and has no output operator, so it cannot be logged by
// accident.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) noexcept;
  ~SecretString();

  // Takes the text out of `source`, wiping every byte left behind there (a short text lives
  // inside the string object, so a plain move would copy it and leave it).
  static SecretString take(std::string& source) noexcept;

  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;

  // Read access for the one place that needs the plain text (the token login).
  std::string_view expose() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }

  // Wipes the text now.
  void clear() noexcept;

 private:
  std::string text_;
};

}  // namespace korvel_sign_core
