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

// One origin for every caller: the grants compare it, the event channel
// keys documents by it, the shell reads it from the sender's address. The
// columns before were three hand-written splits: the channel's kept the
// authority as written (case, default port, user), the grants' lowered it
// and compared ports with the default filled in; both now read this.
TEST(Url, OriginOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:51894/lumo/deeper?x=1#y", "http://127.0.0.1:51894"},
      {"lumo://localhost/index.html", "lumo://localhost"},
      {"lumo://localhost", "lumo://localhost"},
      {"LUMO://LOCALHOST/", "lumo://localhost"},  // channel before: "LUMO://LOCALHOST"
      {"http://LocalHost:51894", "http://localhost:51894"},
      {"http://localhost:80/", "http://localhost"},  // channel before: ":80" kept
      {"https://h.example:443", "https://h.example"},
      {"https://h.example:8443", "https://h.example:8443"},
      {"lumo://localhost:1", "lumo://localhost:1"},  // no default port to drop
      {"http://user:pw@127.0.0.1:51894/", "http://127.0.0.1:51894"},  // channel before: the user kept
      {"http://[::1]:51894/x", "http://[::1]:51894"},
      // no host, or not an address: opaque
      {"about:blank", "null"},
      {"data:text/html,<p>hi</p>", "null"},
      {"mailto:someone@example.com", "null"},
      {"file:///tmp/page.html", "null"},  // channel before: "file://"
      {"null", "null"},
      {"", "null"},
      {"http://127.0.0.1:51894.evil.example/", "null"},
      {"http://127.0.0.1:99999/", "null"},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(origin_of(address), origin) << address;
}

}  // namespace
