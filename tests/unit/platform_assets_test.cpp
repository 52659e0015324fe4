/*
 * Checks which built-in file answers a request. Query and fragment are cut off, the name is tried
 * as it stands and with endings added, and index.html answers when nothing matches.
 */
#include <gtest/gtest.h>

#include "platform/shell/assets.hpp"

namespace {

using lumo::platform::Asset;
using lumo::platform::resolve_asset;

// "docs" and "guide" exist in one form each, so each added ending is tested by itself; a plain
// "guide.html" here would blur which one matched.
constexpr Asset kAssets[] = {
    {"index.html", "text/html", "splash"},
    {"bricolage-grotesque.woff2", "font/woff2", "font"},
    {"docs.html", "text/html", "docs"},
    {"guide/index.html", "text/html", "guide"},
};

TEST(AssetOrigin, LookupOrder) {
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/index.html?x=1#top", "index.html"},
      {"/bricolage-grotesque.woff2", "bricolage-grotesque.woff2"},
      {"/bricolage-grotesque.woff2?v=2", "bricolage-grotesque.woff2"},
      {"/docs", "docs.html"},  // ".html" appended
      {"/guide", "guide/index.html"},  // "/index.html" appended
      {"/guide#x", "guide/index.html"},
      {"/missing", "index.html"},  // anything else answers the splash page
      {"/deep/missing/path.js", "index.html"},
      {"/Index.html", "index.html"},  // looked up unchanged: no case folding, falls back
      {"//index.html", "index.html"},  // only one leading "/" is dropped
  };
  for (const auto& c : cases) {
    const Asset* a = resolve_asset(kAssets, c.request);
    // Stops before the pointer is followed in the next check.
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
}

TEST(AssetOrigin, ContentTypesFollowTheFile) {
  // The type belongs to the entry found, not to the request, which has no ending here.
  EXPECT_EQ(resolve_asset(kAssets, "/")->mime, "text/html");
  EXPECT_EQ(resolve_asset(kAssets, "/bricolage-grotesque.woff2")->mime, "font/woff2");
}

}  // namespace
