/*
 * Checks version parsing, writing back and ordering. The helper turns text into a Version for the
 * tests that expect valid input, while the rejection test calls the parser directly. Ordering also
 * covers build metadata, so two versions that differ only there are not equal.
 */
#include <gtest/gtest.h>

#include "common/semver.hpp"

using lumo::common::compare;
using lumo::common::parse_version;
using lumo::common::Version;

namespace {

// Bad text is reported as a failure here and gives a default Version, so the calling test carries
// on.
Version v(const char* text) {
  auto r = parse_version(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Version{};
}

TEST(Semver, ParsesAndWritesBack) {
  // 18446744073709551615 is the largest 64-bit number; one more is rejected in the next test. In
  // "1.2.3--x" the first hyphen opens the pre-release part and the second belongs to the
  // identifier "-x".
  for (const char* text : {"1.44.30", "0.0.0", "1.2.3-alpha.1", "1.2.3+build.007", "1.2.3-rc.1+exp.sha.5114f85",
                           "18446744073709551615.0.0", "1.2.3--x"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
  auto x = v("1.2.3-beta.2+b.9");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 2u);
  EXPECT_EQ(x.patch, 3u);
  EXPECT_EQ(x.pre, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(x.build, (std::vector<std::string>{"b", "9"}));
}

TEST(Semver, RejectsMalformedText) {
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.",
                           "1.2.3.4",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "v1.2.3",
                           " 1.2.3",
                           "1.2.3 ",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-01",
                           "1.2.3-a..b",
                           "1.2.3-a_b",
                           "1.2.3+a..b",
                           "1.2.3-é",
                           "18446744073709551616.0.0",
                           "1.2.-3"}) {
    auto r = parse_version(text);
    EXPECT_FALSE(r.ok()) << "accepted: '" << text << "'";
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // Leading zeros are fine in build metadata.
  EXPECT_TRUE(parse_version("1.2.3+007").ok());
}

// Each row: a < b.
TEST(Semver, PrecedenceIncludingBuildMetadata) {
  const std::pair<const char*, const char*> ordered[] = {
      {"1.44.30", "1.44.31"},
      {"1.44.30", "1.45.0"},
      {"1.9.0", "1.10.0"},
      {"1.44.31-beta.1", "1.44.31"},
      {"1.44.30", "1.44.31-beta.1"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-9999999999999999999999", "1.0.0-a"},
      {"1.0.0-2", "1.0.0-10"},
      // Build metadata decides only at otherwise equal versions.
      {"1.44.30", "1.44.30+1"},
      {"1.44.30+1", "1.44.30+2"},
      {"1.44.30+9", "1.44.30+10"},
      {"1.44.30+1", "1.44.30+01"},
      {"1.44.30+01", "1.44.30+001"},
      {"1.44.30+999", "1.44.30+a"},
      {"1.44.30+A", "1.44.30+a"},
      {"1.44.30+a", "1.44.30+a.0"},
      {"1.44.30-rc.1+zzz", "1.44.30-rc.2"},
      {"1.44.30+zzz", "1.44.31"},
  };
  // Numeric identifiers compare by value, so beta.2 comes before beta.11 although text order says
  // otherwise, and this holds beyond 64 bits too. Numbers come before words, and a list that runs
  // out first is lower. In build metadata equal values are ordered by leading zeros: 1, 01, 001.
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(compare(v(a), v(b)) < 0) << a << " < " << b;
    // The swapped call catches a comparison that is right in one direction only.
    EXPECT_TRUE(compare(v(b), v(a)) > 0) << b << " > " << a;
  }
  EXPECT_TRUE(v("1.44.30+build.1") == v("1.44.30+build.1"));
  EXPECT_FALSE(v("1.44.30+1") == v("1.44.30+01"));
}

}  // namespace
