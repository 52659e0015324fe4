/*
 * Checks how a release manifest is read and how a bundle is picked from it. Manifest texts pass
 * through read_text into read_manifest, and the tests compare the parsed fields or the wording of
 * the error. The choice tests build manifests from entry and platforms and hand them to
 * choose_platform; an entry's signature repeats its key, so the signature that comes back shows
 * which entry won. Date parsing is also tested directly.
 */
#include <gtest/gtest.h>

#include "common/datetime.hpp"
#include "updater/feed/manifest.hpp"

using namespace lumo::updater;
using nlohmann::json;

namespace {

// json::parse throws on malformed text instead of returning a failed Result, so even a defective
// manifest must be valid JSON here.
lumo::Result<FeedManifest> read_text(const std::string& text) { return read_manifest(json::parse(text)); }

const char* kSingle = R"({"version":"1.45.0","url":"https://cdn.example/b.msi","signature":"c2ln"})";

TEST(UpdaterManifest, ReadsSingleBundleForm) {
  auto m = read_text(
      R"({"version":"v1.45.0","notes":"Fixes","pub_date":"2025-01-31T12:00:00Z",
          "url":"https://cdn.example/a/../b.msi","signature":"c2ln"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version.to_string(), "1.45.0");
  EXPECT_EQ(m->notes, "Fixes");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(m->pub_date->to_rfc3339(), "2025-01-31T12:00:00Z");
  EXPECT_FALSE(m->platforms);
  // The url is normalised while reading: the `a/..` in the input cancels out, so the result
  // differs from the text given.
  EXPECT_EQ(m->url, "https://cdn.example/b.msi");
  EXPECT_EQ(m->signature, "c2ln");
}

TEST(UpdaterManifest, VersionForms) {
  // `name` stands in for `version`, and repeated leading v's are dropped: "vv1.45.0" gives 1.45.0.
  EXPECT_EQ(read_text(R"({"name":"vv1.45.0","url":"https://x/b","signature":"s"})")->version.to_string(), "1.45.0");
  // An empty `platforms` object already selects the per-platform form, so the missing top-level
  // url and signature are no error.
  EXPECT_EQ(read_text(R"({"version":"1.45.0","platforms":{}})")->version.to_string(), "1.45.0");
  // A key repeated in the text counts once, with its last value.
  auto twice = read_text(R"({"version":"1.0.0","version":"2.0.0","url":"https://x/b","signature":"s"})");
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(twice->version.to_string(), "2.0.0");
}

TEST(UpdaterManifest, DefectsAreNamed) {
  // Each text is paired with the start of its error. `name` and `version` fill the same field, so
  // having both is a duplicate even when they agree. Only a lowercase v is dropped, hence "V1.0.0"
  // fails, and "1.0" lacks its third number. With both url and signature missing, the url is
  // reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"https://x/b","signature":"s"})", "missing field `version`"},
      {R"({"version":"1.0.0","name":"1.0.0","url":"https://x/b","signature":"s"})", "duplicate field `version`"},
      {R"({"version":1,"url":"https://x/b","signature":"s"})", "invalid type for `version`"},
      {R"({"version":"1.0","url":"https://x/b","signature":"s"})", "invalid value for `version`: "},
      {R"({"version":"V1.0.0","url":"https://x/b","signature":"s"})", "invalid value for `version`: "},
      {R"({"version":"1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://x/b"})", "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://x/b","signature":"s","pub_date":"yesterday"})",
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.0","url":"https://x/b","signature":"s","pub_date":"2025-02-30T00:00:00Z"})",
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.0","url":"https://x/b","signature":"s","notes":5})", "invalid type for `notes`"},
      {R"({"version":"1.0.0","url":"not a url","signature":"s"})", "invalid value for `url`: "},
      {R"({"version":"1.0.0","url":7,"signature":"s"})", "invalid type for `url`"},
      {R"({"version":"1.0.0","url":"https://x/b","signature":false})", "invalid type for `signature`"},
      // In per-platform form a bad top-level url still counts.
      {R"({"version":"1.0.0","url":"::","platforms":{}})", "invalid value for `url`: "},
      // Every entry is validated, also those for other platforms.
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://x/w","signature":"s"},
          "darwin-aarch64":{"url":"nope","signature":"s"}}})",
       "invalid value for `platforms.darwin-aarch64.url`: "},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "missing field `url` in `platforms.linux-x86_64`"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x/l"}}})",
       "missing field `signature` in `platforms.linux-x86_64`"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"https://x/l"}})",
       "invalid type for `platforms.linux-x86_64`"},
      {R"({"version":"1.0.0","platforms":[]})", "invalid type for `platforms`"},
      {R"([1,2])", "invalid type for `manifest`"},
  };
  for (const auto& [text, expected] : cases) {
    auto m = read_text(text);
    ASSERT_FALSE(m.ok()) << "accepted: " << text;
    // Only the start is compared, because entries ending in ": " are followed by a detail that the
    // table leaves open.
    EXPECT_TRUE(m.error().starts_with(expected)) << text << "\n  gave: " << m.error();
  }
}

TEST(UpdaterManifest, NullOptionalsAreAbsent) {
  // A null `platforms` keeps the single-bundle form, whereas a value of the wrong type, such as
  // "notes":5 above, is an error.
  auto m = read_text(R"({"version":"1.0.0","notes":null,"pub_date":null,"platforms":null,
                    "url":"https://x/b","signature":"s"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  EXPECT_FALSE(m->platforms);
}

TEST(UpdaterManifest, PublicationDates) {
  // Input and its rewritten form: letters become capitals, the offset is kept rather than
  // converted to UTC, and .250 shortens to .25. The leap second 23:59:60 becomes the last
  // nanosecond of second 59.
  const std::pair<const char*, const char*> good[] = {
      {"2025-01-31T12:00:00Z", "2025-01-31T12:00:00Z"},
      {"2025-01-31t12:00:00z", "2025-01-31T12:00:00Z"},
      {"2025-01-31T13:30:00+01:30", "2025-01-31T13:30:00+01:30"},
      {"2024-02-29T00:00:00.250-05:00", "2024-02-29T00:00:00.25-05:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [in, out] : good) {
    auto d = lumo::common::parse_rfc3339(in);
    ASSERT_TRUE(d.ok()) << in << ": " << d.error();
    EXPECT_EQ(d->to_rfc3339(), out);
  }
  // unix_seconds takes the offset into account: 13:00 at +01:00 is 12:00 UTC.
  EXPECT_EQ(lumo::common::parse_rfc3339("2025-01-31T13:00:00+01:00")->unix_seconds,
            lumo::common::parse_rfc3339("2025-01-31T12:00:00Z")->unix_seconds);
  EXPECT_EQ(lumo::common::parse_rfc3339("1970-01-01T00:00:00Z")->unix_seconds, 0);
  // Second 60 is refused at 12:00 though accepted at 23:59 above, and February 29 fails in 2023
  // but passes in 2024.
  for (const char* bad :
       {"2025-01-31", "2025-01-31T12:00:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2025-01-31T24:00:00Z",
        "2025-01-31T12:60:00Z", "2025-01-31T12:00:60Z", "2025-01-31T12:00:00+1:00", "2025-1-31T12:00:00Z",
        "2025-01-31T12:00:00.Z", "2025-01-31T12:00:00Z ", "2025-01-31T12:00:00+24:00"}) {
    EXPECT_FALSE(lumo::common::parse_rfc3339(bad).ok()) << "accepted: " << bad;
  }
}

// The top-level bundle is signed "top", so a choice that wrongly fell back to it would show. A
// failed read is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then gets an empty manifest.
FeedManifest platforms(const std::string& members) {
  auto m = read_text(R"({"version":"1.45.0","url":"https://x/top","signature":"top","platforms":{)" + members + "}}");
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
  return m.ok() ? m.value() : FeedManifest{};
}

std::string entry(const char* key) {
  return std::string("\"") + key + R"(":{"url":"https://x/)" + key + R"(","signature":")" + key + "\"}";
}

TEST(UpdaterManifest, PlatformChoice) {
  const PlatformChoice msi{"windows", "x86_64", "msi", std::nullopt};
  EXPECT_EQ(candidate_keys(msi), (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));

  auto general = choose_platform(platforms(entry("windows-x86_64")), msi);
  ASSERT_TRUE(general.ok()) << general.error();
  EXPECT_EQ(general->signature, "windows-x86_64");

  // The installer-specific key wins because it comes first among the candidates.
  auto both = choose_platform(platforms(entry("windows-x86_64") + "," + entry("windows-x86_64-msi")), msi);
  EXPECT_EQ(both->signature, "windows-x86_64-msi");

  // Top-level url/signature are ignored in per-platform form.
  auto neither = choose_platform(platforms(entry("linux-x86_64")), msi);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error(),
            "None of the fallback platforms `[\"windows-x86_64-msi\", \"windows-x86_64\"]` were "
            "found in the response `platforms` object");

  // An unrecognised package kind has no installer-specific key; keys are case-sensitive.
  const PlatformChoice unknown{"linux", "x86_64", std::nullopt, std::nullopt};
  auto upper = choose_platform(platforms(entry("Linux-x86_64")), unknown);
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error(),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
            "`platforms` object");

  // An explicit target replaces the candidate keys altogether: below, `windows-x86_64` is present
  // but is not used as a fallback for `custom-key`.
  const PlatformChoice target{"windows", "x86_64", "msi", "custom-key"};
  EXPECT_EQ(choose_platform(platforms(entry("custom-key")), target)->signature, "custom-key");
  auto missing = choose_platform(platforms(entry("windows-x86_64")), target);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the platform `custom-key` was not found in the response `platforms` object");

  // Single-bundle form: the top-level bundle whatever the platform.
  auto single = choose_platform(*read_text(kSingle), target);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->url, "https://cdn.example/b.msi");
}

}  // namespace
