#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/utf8.hpp"

namespace {

using lumo::platform::is_valid_utf8;
using lumo::platform::to_valid_utf8;

TEST(Utf8, ValidationRefusesEveryIllFormedSequence) {
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x80\x94 dash \xf0\x9f\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(""));
  for (const char* bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x80", "\xff"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << "accepted bytes of length " << std::strlen(bad);
    // What validation refuses, the repair changes, and what it makes is valid.
    EXPECT_NE(to_valid_utf8(bad), bad);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(bad)));
  }
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},  // truncated at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},  // one replacement for the maximal subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(lumo::platform::to_valid_utf8(c.in), c.out);
}

}  // namespace
