/*
 * Checks symbol lookup against the C library: a known function, a missing name and a missing
 * library.
 */
#include "korvel_base/lazy_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(LazyLibrary, FindsAFunctionAndAnswersNullForWhatIsNotThere) {
  const auto length =
      reinterpret_cast<decltype(&std::strlen)>(korvel_base::lazy_symbol("libc.so.6", "strlen"));
  // A null ends the test here, before the call below.
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("korvel"), 6u);
  EXPECT_EQ(korvel_base::lazy_symbol("libc.so.6", "korvel_no_such_function"), nullptr);
  EXPECT_EQ(korvel_base::lazy_symbol("libkorvel-no-such-library.so.1", "strlen"), nullptr);
}

}  // namespace
