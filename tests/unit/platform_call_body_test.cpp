#include <gtest/gtest.h>

#include <string>

#include "platform/shell/call_body.hpp"

namespace {

using lumo::platform::kMaxCallNesting;
using lumo::platform::read_call_body;
using nlohmann::json;

const std::string kKey = "runKey123";

// `levels` arrays nested inside the args object, so the whole body is
// nested levels + 2 deep.
std::string nested_body(std::size_t levels) {
  return R"({"key":"runKey123","args":{"payload":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
}

TEST(CallBody, KeyAndArguments) {
  const std::string deep_string = std::string(kMaxCallNesting + 10, '[');
  const struct {
    std::string body;
    bool key_ok;
    json args;
  } cases[] = {
      {R"({"key":"runKey123","args":{"a":1}})", true, {{"a", 1}}},
      {R"({"key":"runKey123"})", true, json::object()},
      // A keyless body is never built: its arguments are not read.
      {R"({"args":{"a":1},"key":"runKey1234"})", false, json::object()},
      {R"({"key":"RUNKEY123"})", false, json::object()},
      {R"({"key":["runKey123"]})", false, json::object()},
      {R"({"key":"runKey123","args":[1,2]})", true, json::object()},
      {R"({"key":"runKey123","args":"x"})", true, json::object()},
      {R"(["runKey123"])", false, json::object()},
      {R"({"key":"runKey123")", false, json::object()},
      {"", false, json::object()},
      {"\xff\xfe{}", false, json::object()},
      // brackets inside strings are text, not nesting
      {R"({"key":"runKey123","args":{"s":")" + deep_string + R"("}})", true, {{"s", deep_string}}},
      {R"({"key":"runKey123","args":{"s":"\"[[[["}})", true, {{"s", "\"[[[["}}},
  };
  for (const auto& c : cases) {
    const auto read = read_call_body(c.body, kKey);
    EXPECT_EQ(read.key_ok, c.key_ok) << c.body;
    EXPECT_EQ(read.args, c.args) << c.body;
  }
}

// A page can post a body of a million brackets; reading it, copying the
// arguments and writing them out (as event.emit does) must not exhaust the
// stack, so such a body's arguments are not read. Its key still is, so the
// page that sent it gets an answer instead of a silent drop.
TEST(CallBody, DeepNestingIsNotReadButAnswered) {
  const auto at_limit = read_call_body(nested_body(kMaxCallNesting - 2), kKey);
  EXPECT_TRUE(at_limit.key_ok);
  EXPECT_FALSE(at_limit.too_deep);
  const json copy = at_limit.args;
  EXPECT_EQ(copy.dump().size(), std::string(R"({"payload":})").size() + 2 * (kMaxCallNesting - 2));

  for (const std::size_t levels : {kMaxCallNesting - 1, std::size_t{1'000'000}}) {
    const auto read = read_call_body(nested_body(levels), kKey);
    EXPECT_TRUE(read.key_ok) << levels;
    EXPECT_TRUE(read.too_deep) << levels;
    EXPECT_EQ(read.args, json::object()) << levels;
  }

  // Without the right key at the top a deep body is still no call at all.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string forged[] = {
      R"({"key":"other","args":{"p":)" + deep + "}}",
      R"({"args":{"key":"runKey123","p":)" + deep + "}}",  // a "key" below the top
      R"({"key":"runKey123","key":5,"args":{"p":)" + deep + "}}",  // the last one counts
      R"({"key":"runKey123","args":{"p":)" + deep + "}",  // truncated
      R"([{"key":"runKey123"},)" + deep + "]",
  };
  for (const auto& body : forged) {
    const auto read = read_call_body(body, kKey);
    EXPECT_FALSE(read.key_ok) << body.substr(0, 60);
    EXPECT_FALSE(read.too_deep) << body.substr(0, 60);
  }
  const auto last_wins = read_call_body(R"({"key":5,"key":"runKey123","args":{"p":)" + deep + "}}", kKey);
  EXPECT_TRUE(last_wins.key_ok);
}

// The answer past a body's limit is an error the bridge reads like any
// other. The largest image each image call may carry fits its limit.
TEST(CallBody, TheLimitsAnswer) {
  EXPECT_GT(lumo::platform::kMaxEncodedImageCallBodyBytes, (32u << 20) / 3 * 4 + 1024);
  EXPECT_GT(lumo::platform::kMaxRawImageCallBodyBytes, (64u << 20) / 3 * 4 + 1024);
  const json answer = json::parse(lumo::platform::too_large_answer("menu.new", lumo::platform::kMaxCallBodyBytes));
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", "the arguments of menu.new are larger than 4194304 bytes"}}));
}

// `[{},{},...]` is some 25 times larger as a tree than as text: a keyed body
// of more values than kMaxCallValues is not built, one at the bound is, and a
// keyless one is never counted as more than keyless.
TEST(CallBody, BodiesOfTooManyValuesAreNotBuilt) {
  using lumo::platform::kMaxCallValues;
  const auto body = [](const std::string& key, std::size_t empties) {
    std::string items;
    items.reserve(empties * 3);
    for (std::size_t i = 0; i < empties; ++i) items += i ? ",{}" : "{}";
    return R"({"key":")" + key + R"(","args":{"a":[)" + items + "]}}";
  };
  // The body object, "key"'s string, "args", "a": four values besides the items.
  const auto at_bound = read_call_body(body(kKey, kMaxCallValues - 4), kKey);
  EXPECT_TRUE(at_bound.key_ok);
  EXPECT_FALSE(at_bound.too_many);
  EXPECT_EQ(at_bound.args["a"].size(), kMaxCallValues - 4);
  const auto over = read_call_body(body(kKey, kMaxCallValues - 3), kKey);
  EXPECT_TRUE(over.key_ok);
  EXPECT_TRUE(over.too_many);
  EXPECT_EQ(over.args, json::object());
  const auto keyless = read_call_body(body("wrong", kMaxCallValues), kKey);
  EXPECT_FALSE(keyless.key_ok);
  EXPECT_FALSE(keyless.too_many);
}

// A keyless call's command and origin are the page's text: one line each, short.
TEST(CallBody, PageTextIsMadeSafeForTheLog) {
  using lumo::platform::log_safe;
  EXPECT_EQ(log_safe("menu.new"), "menu.new");
  EXPECT_EQ(log_safe("a\nb\r\x1b[31m\\x0a"), "a\\x0ab\\x0d\\x1b[31m\\x5cx0a");
  EXPECT_EQ(log_safe("caf\xc3\xa9"), "caf\\xc3\\xa9");
  EXPECT_EQ(log_safe(std::string(10000, 'x')), std::string(80, 'x') + "\u2026");
  EXPECT_EQ(log_safe("abcdef", 3), "abc\u2026");
}

}  // namespace
