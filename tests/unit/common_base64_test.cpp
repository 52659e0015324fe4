/*
 * Pins a strict base64 decoder: it takes only the standard alphabet with full padding, and its
 * error texts name the fault and often its offset. The encoder is checked by decoding its output
 * again.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"

using lumo::common::base64_decode;
using lumo::common::base64_encode;

namespace {

// A failed decode is reported here and then yields an empty string, so the calling test goes on.
std::string decoded(const char* text) {
  auto r = base64_decode(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? std::string(r->begin(), r->end()) : std::string();
}

TEST(Base64, DecodesStandardPaddedText) {
  EXPECT_EQ(decoded(""), "");
  EXPECT_EQ(decoded("Zg=="), "f");
  EXPECT_EQ(decoded("Zm8="), "fo");
  EXPECT_EQ(decoded("Zm9v"), "foo");
  EXPECT_EQ(decoded("Zm9vYmFy"), "foobar");
  EXPECT_EQ(decoded("+/+/"), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  // Lengths 0 to 69 cover each remainder of a division by three, and so each amount of padding.
  // The byte is added after the check, so the first round encodes nothing.
  for (int n = 0; n < 70; ++n) {
    auto text = base64_encode(bytes);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, FailureTextsSayWhatAndWhere) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v!", "Invalid symbol 33, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},  // URL-safe alphabet is not accepted
      {"Zm9 v", "Invalid symbol 32, offset 3."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 3."},  // padding in the middle
      {"Zg=!", "Invalid symbol 33, offset 3."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},  // padding is required
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // spare bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  // Symbols are reported by their decimal code, so "!" is 33. "Zh==" fails because "h" is 33,
  // binary 100001, and its low four bits must be zero; "g" is 32 and passes.
  for (const auto& [input, text] : cases) {
    auto r = base64_decode(input);
    ASSERT_FALSE(r.ok()) << "accepted: " << input;
    EXPECT_EQ(r.error(), text) << "input: " << input;
  }
}

}  // namespace
