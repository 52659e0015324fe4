// The readers of page-call arguments: what reads as absent, what is refused
// and with which text, for every service that uses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/call_args.hpp"

namespace {

using namespace lumo::frontend::call_args;
using nlohmann::json;

TEST(CallArgs, WholeNumbersTextsAndFlagsOfAnyOtherTypeReadAsAbsent) {
  const json args = {
      {"n", 7},        {"big", 18446744073709551615ull}, {"neg", -1}, {"real", 1.5}, {"s", "7"}, {"on", true},
      {"nul", nullptr}};
  EXPECT_EQ(whole_of(args, "n"), 7u);
  EXPECT_EQ(whole_of(args, "big"), 18446744073709551615ull);
  for (const char* key : {"neg", "real", "s", "on", "nul", "none"}) EXPECT_FALSE(whole_of(args, key)) << key;
  EXPECT_EQ(text_of(args, "s"), "7");
  for (const char* key : {"n", "on", "nul", "none"}) EXPECT_FALSE(text_of(args, key)) << key;
  EXPECT_EQ(flag_of(args, "on"), true);
  for (const char* key : {"n", "s", "nul", "none"}) EXPECT_FALSE(flag_of(args, key)) << key;
  EXPECT_TRUE(is_null_or_absent(args, "nul"));
  EXPECT_TRUE(is_null_or_absent(args, "none"));
  EXPECT_FALSE(is_null_or_absent(args, "s"));
}

TEST(CallArgs, BoundedTextsAndTextLists) {
  struct Case {
    json args;
    bool required;
    std::string answer;  // the text read, or "!" and the refusal
  };
  const Case texts[] = {
      {{{"t", "menu"}}, true, "menu"},
      {{{"t", nullptr}}, false, ""},
      {json::object(), false, ""},
      {json::object(), true, "!`t` must be a text"},
      {{{"t", 5}}, false, "!`t` must be a text"},
      {{{"t", std::string(kMaxTextBytes, 'x')}}, true, std::string(kMaxTextBytes, 'x')},
      {{{"t", std::string(kMaxTextBytes + 1, 'x')}}, true, "!`t` is too long"},
  };
  for (const auto& c : texts) {
    const auto r = bounded_text(c.args, "t", c.required);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.answer) << c.args.dump().substr(0, 40);
  }

  EXPECT_EQ(texts_of({{"l", {"a", "b"}}}, "l").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(texts_of({{"l", "a"}}, "l").value());  // not a list: absent
  EXPECT_FALSE(texts_of(json::object(), "l").value());
  EXPECT_EQ(texts_of({{"l", {"a", 1}}}, "l").error(), "`l` must hold strings");
}

TEST(CallArgs, BytesAsNumbersOrBase64UpToTheirLimit) {
  struct Case {
    json value;
    std::size_t max;
    std::string answer;  // the bytes in hex, or "!" and the refusal
  };
  const Case cases[] = {
      {json::array({1, 2, 255}), 3, "0102ff"},
      {"AQIDBA==", 4, "01020304"},
      {json::array({1, 2, 3}), 2, "!`b` holds more than 2 bytes"},
      {"AQIDBA==", 3, "!`b` holds more than 3 bytes"},
      // Too long a text is refused from its length, before it is decoded.
      {std::string(4000, '!'), 8, "!`b` holds more than 8 bytes"},
      {json::array({256}), 4, "!`b` must hold numbers from 0 to 255"},
      {json::array({-1}), 4, "!`b` must hold numbers from 0 to 255"},
      {json::array({"1"}), 4, "!`b` must hold numbers from 0 to 255"},
      {json{{"0", 1}}, 4, "!`b` must be an array of bytes or a base64 text"},
  };
  for (const auto& c : cases) {
    const auto r = bytes_of(c.value, "b", c.max);
    std::string got;
    if (r) {
      for (auto b : *r) got += "0123456789abcdef"[b >> 4], got += "0123456789abcdef"[b & 15];
    } else {
      got = "!" + r.error();
    }
    EXPECT_EQ(got, c.answer) << c.value.dump().substr(0, 40);
  }
  // A text that is not base64 names the argument.
  const auto bad = bytes_of("@@@@", "b", 8);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("`b`: ", 0), 0u) << bad.error();
}

}  // namespace
