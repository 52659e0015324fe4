// What process.open hands the system's handler: the address written out
// anew, nothing that could change what the handler's command line does, and
// only a few a second.
#include <gtest/gtest.h>

#include <chrono>

#include "app/page_open.hpp"

namespace {

using lumo::app::address_to_open;

TEST(OpenAddress, WrittenOutAnewOrRefused) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"https://Example.COM:443/x?q=\"y\"#f", "https://example.com/x?q=%22y%22#f"},
      {"https://en.example.org/wiki/Ender's_Game", "https://en.example.org/wiki/Ender%27s_Game"},
      {"http://example.com/a\tb", "http://example.com/a%09b"},
      {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
      {"tel:+4930123456", "tel:+4930123456"},
      // Left bare after parsing, or in a mail or phone address: refused.
      {"https://a\"b@example.com/", nullptr},
      {"https://a'b@example.com/", nullptr},
      {"mailto:a@example.com\" --new-window", nullptr},
      {"mailto:a@example.com b", nullptr},
      {"tel:1\n2", nullptr},
      {"tel:1`2`", nullptr},
      {"mailto:a@b\\c", nullptr},
      {"mailto:\xC3\xA9@example.com", nullptr},
      {"https://exa mple.com/", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = address_to_open(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " -> " << *got;
    }
  }
}

TEST(OpenAddress, AFewASecondOverTheShell) {
  lumo::app::OpenRate rate;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < lumo::app::kMaxOpensPerSecond; ++i) EXPECT_TRUE(rate.admit(t0)) << i;
  EXPECT_FALSE(rate.admit(t0 + std::chrono::milliseconds(999)));
  // A second later the window has room again, as much as before.
  const auto t1 = t0 + std::chrono::seconds(1);
  for (std::size_t i = 0; i < lumo::app::kMaxOpensPerSecond; ++i) EXPECT_TRUE(rate.admit(t1)) << i;
  EXPECT_FALSE(rate.admit(t1 + std::chrono::milliseconds(500)));
}

}  // namespace
