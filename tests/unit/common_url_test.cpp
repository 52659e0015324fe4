#include <gtest/gtest.h>

#include "common/url.hpp"

using namespace lumo::common;

namespace {

// The normal form is a fixed point: written out once more it stays the same,
// with scheme and host in lower case, whatever form libcurl accepted.
TEST(Url, NormalFormIsStable) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS:/@CDN.example:751/b%20c.exe", "https://@cdn.example:751/b%20c.exe"},
      {"https:/H.EXAMPLE/a", "https://h.example/a"},
      {"HTTPS://H.Example:443/a/../b", "https://h.example/b"},
      {"https://user:PW@H.example/", "https://user:PW@h.example/"},
  };
  for (const auto& [in, out] : cases) {
    const auto once = normalize_url(in);
    ASSERT_TRUE(once.ok()) << in << ": " << once.error();
    EXPECT_EQ(*once, out) << in;
    EXPECT_EQ(normalize_url(*once).value(), *once) << in;
  }
}

}  // namespace
