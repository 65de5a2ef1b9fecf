#include "korvel_sign_core/secret.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvel_sign_core::SecretString;

// Every byte of the string's own buffer, its unused capacity included.
std::string buffer_of(const std::string& text) {
  return std::string(text.data(), text.capacity());
}

TEST(SecretString, TakeLeavesNothingOfTheTextInItsSource) {
  // A short text lives inside the string object; a long one on the heap.
  for (const std::string& text : {std::string("1234"), std::string(40, '7')}) {
    std::string source = text;
    const SecretString secret = SecretString::take(source);
    EXPECT_EQ(secret.expose(), text);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(buffer_of(source).find_first_not_of('\0'), std::string::npos);
  }
}

TEST(SecretString, AMoveWipesWhatItLeavesBehind) {
  SecretString first(std::string("12345678"));
  SecretString second(std::move(first));
  EXPECT_EQ(second.expose(), "12345678");
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): checking what stays behind
  second.clear();
  EXPECT_TRUE(second.empty());
}

}  // namespace
