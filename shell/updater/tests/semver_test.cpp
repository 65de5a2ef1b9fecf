/*
 * Pins down how SemVer parses, prints and orders version texts. One test compares an ascending
 * list pairwise; the other feeds malformed texts and then takes one full version apart.
 */
#include "korvel_updater/semver.hpp"

#include <gtest/gtest.h>

namespace korvel_updater {
namespace {

// Numeric identifiers compare as numbers, so "beta.2" precedes "beta.11" and "+2" precedes "+10".
// A version without build metadata sorts below the same one with it.
TEST(SemVer, OrdersAsSemver2WithBuildMetadataLast) {
  // Ascending; each is greater than every one before it.
  const char* ordered[] = {
      "0.1.3",
      "0.1.4-0",
      "0.1.4-alpha",
      "0.1.4-alpha.1",
      "0.1.4-alpha.beta",
      "0.1.4-beta",
      "0.1.4-beta.2",
      "0.1.4-beta.11",
      "0.1.4-rc.1",
      "0.1.4",
      "0.1.4+1",
      "0.1.4+2",
      "0.1.4+10",
      "0.1.4+10.a",
      "0.1.4+build",
      "0.1.10",
      "0.2.0",
      "1.0.0-1",
      "1.0.0-1.1",
      "1.0.0-1a",
      "1.0.0",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  std::vector<SemVer> versions;
  for (const char* text : ordered) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
    versions.push_back(*v);
  }
  // Comparing each pair in both directions, and each version with itself, also catches an
  // asymmetric or inconsistent ordering.
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      EXPECT_EQ(versions[i] <=> versions[j], i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

// 18446744073709551616 is one above the 64-bit unsigned maximum, so it must be refused, not
// wrapped. Leading zeros are refused in "-01" but kept in build metadata, as "001" shows.
TEST(SemVer, ParsesOnlyTheStrictForm) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0-a_b", "v1.0.0", " 1.0.0", "1.0.0 ",
                          "1.-1.0", "18446744073709551616.0.0", "1.0.0+a+b", "1.0.x", "1..0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  const auto v = SemVer::parse("1.2.3-rc.0.x-y+001.sha.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "0", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"001", "sha", "5"}));
}

}  // namespace
}  // namespace korvel_updater
