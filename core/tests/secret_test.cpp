#include "korvel_sign_core/secret.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

namespace {

using korvel_sign_core::SecretString;

// A PIN short enough to live inside the string object, and a text long enough to live on the heap.
const std::string kShort = "987654";
const std::string kLong = "9876543210987654321098765432109876543210";
// What a plain move or clear of a short text leaves behind: every byte but the first.
const std::string kShortRest = kShort.substr(1);

// Every byte of the string's own buffer, its unused capacity included.
std::string buffer_of(const std::string& text) {
  return std::string(text.data(), text.capacity());
}

// The bytes of an object as they stand in memory (a short text is among them).
template <class T>
std::string bytes_of(const T& object) {
  return std::string(reinterpret_cast<const char*>(std::addressof(object)), sizeof object);
}

bool all_zero(const char* bytes, std::size_t size) {
  return std::string_view(bytes, size).find_first_not_of('\0') == std::string_view::npos;
}

TEST(SecretString, TakeLeavesNothingOfTheTextInItsSource) {
  for (const std::string& text : {kShort, kLong}) {
    std::string source = text;
    const SecretString secret = SecretString::take(source);
    EXPECT_EQ(secret.expose(), text);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(all_zero(source.data(), source.capacity())) << buffer_of(source);
  }
}

// The checks below look at the bytes, not at emptiness (which any string gives after a move or
// a clear): the memory that held the text must have been overwritten.

TEST(SecretString, ClearOverwritesTheBytes) {
  SecretString short_secret{std::string(kShort)};
  short_secret.clear();
  EXPECT_EQ(bytes_of(short_secret).find(kShortRest), std::string::npos);

  // A clear keeps the heap buffer, so a pointer into it still reads memory that the string owns.
  SecretString long_secret{std::string(kLong)};
  const char* buffer = long_secret.expose().data();
  long_secret.clear();
  EXPECT_EQ(long_secret.expose().data(), buffer) << "the buffer was given back unwiped";
  EXPECT_TRUE(all_zero(buffer, kLong.size())) << std::string(buffer, kLong.size());
}

TEST(SecretString, AMoveOverwritesWhatItLeavesBehind) {
  SecretString first{std::string(kShort)};
  SecretString second(std::move(first));
  EXPECT_EQ(second.expose(), kShort);
  // NOLINTNEXTLINE(bugprone-use-after-move): what stays behind is the point
  EXPECT_EQ(bytes_of(first).find(kShortRest), std::string::npos);

  SecretString third{std::string(kLong)};
  third = std::move(second);
  EXPECT_EQ(third.expose(), kShort);
  // NOLINTNEXTLINE(bugprone-use-after-move): what stays behind is the point
  EXPECT_EQ(bytes_of(second).find(kShortRest), std::string::npos);
}

TEST(SecretString, TheDestructorOverwritesTheBytes) {
  // The object lives in storage of our own, which can still be read after its destructor ran.
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* secret = ::new (static_cast<void*>(storage)) SecretString(std::string(kShort));
  EXPECT_EQ(secret->expose(), kShort);
  secret->~SecretString();
  const std::string after(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(after.find(kShortRest), std::string::npos);
}

}  // namespace
