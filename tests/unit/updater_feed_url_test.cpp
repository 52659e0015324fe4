/*
 * Pins down how an updater feed address is made from a template and which endpoint settings are
 * accepted. The version goes into the address percent-encoded, the other placeholders are filled
 * from the same set of values, and the result is compared in the parser's normalised form.
 * Addresses and settings that are refused come back as failed results. Package kinds tie in
 * because their feed names fill the bundle type placeholder.
 */
#include <gtest/gtest.h>

#include "updater/feed/feed_url.hpp"
#include "updater/feed/settings.hpp"

using namespace lumo::updater;

namespace {

TEST(FeedUrl, VersionEncoding) {
  EXPECT_EQ(encode_version("1.44.30"), "1.44.30");
  EXPECT_EQ(encode_version("1.44.30+7"), "1.44.30%2B7");
  EXPECT_EQ(encode_version("1.44.30-rc.1+b.2"), "1.44.30-rc.1%2Bb.2");
  // The explicit length 7 counts every byte up to the slash. Control and non-ASCII bytes are
  // escaped one by one, so the two bytes of é give %C3%A9, while the space and slash stay.
  EXPECT_EQ(encode_version(std::string("a\x01\x7f\xc3\xa9 /", 7)), "a%01%7F%C3%A9 /");
}

TEST(FeedUrl, FeedAddressExpansion) {
  const FeedPlaceholders values{"1.44.30+7", "windows", "x86_64", "msi"};
  const std::pair<const char*, const char*> cases[] = {
      {"https://orkano.ai/cdn/orkano/lumo/latest.json", "https://orkano.ai/cdn/orkano/lumo/latest.json"},
      // Braces in the path are written percent-encoded by the parser, either way.
      {"https://h.example/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}",
       "https://h.example/windows/x86_64/1.44.30%2B7/msi"},
      {"https://h.example/%7B%7Btarget%7D%7D-{{arch}}", "https://h.example/windows-x86_64"},
      // In the query they stay braces, and are replaced there too.
      {"https://h.example/u?v={{current_version}}&t={{target}}", "https://h.example/u?v=1.44.30%2B7&t=windows"},
      {"HTTPS://H.Example:443/a/../{{arch}}", "https://h.example/x86_64"},
      {"https://h.example:8443/x", "https://h.example:8443/x"},
      {"https://h.example/{{unknown}}", "https://h.example/%7B%7Bunknown%7D%7D"},
  };
  for (const auto& [in, out] : cases) {
    auto r = expand_feed_url(in, values);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error();
    EXPECT_EQ(*r, out) << in;
  }
  // An unknown package kind still has a feed name, so the placeholder is filled rather than left
  // in braces.
  auto unknown = expand_feed_url("https://h/{{bundle_type}}",
                                 {"1.0.0", "linux", "x86_64", std::string(feed_name(PackageKind::unknown))});
  EXPECT_EQ(*unknown, "https://h/unknown");
  // A target override that breaks the address fails with the parser's text.
  auto bad = expand_feed_url("https://{{target}}/x", {"1.0.0", "a:b:c", "x86_64", "msi"});
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(expand_feed_url("no scheme", values).ok());
}

TEST(FeedUrl, EndpointsMustBeHttpsUnlessAllowed) {
  UpdaterConfig s;
  s.endpoints = {"https://a.example/latest.json"};
  EXPECT_TRUE(validate_settings(s).ok());
  // The https endpoint stays in the list: a single plain http entry is enough to refuse the
  // settings.
  s.endpoints.push_back("http://b.example/latest.json");
  auto r = validate_settings(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  s.dangerous_insecure_transport = true;
  EXPECT_TRUE(validate_settings(s).ok());
}

TEST(FeedUrl, PackageKinds) {
  EXPECT_EQ(package_kind_from_name("msi"), PackageKind::msi);
  EXPECT_EQ(package_kind_from_name("deb"), PackageKind::deb);
  // Names match case-sensitively, and an unmatched or empty one gives unknown, not an error.
  EXPECT_EQ(package_kind_from_name("MSI"), PackageKind::unknown);
  EXPECT_EQ(package_kind_from_name(""), PackageKind::unknown);
  EXPECT_EQ(feed_name(PackageKind::appimage), "appimage");
}

}  // namespace
