/*
 * Turns a parsed JSON update feed into a FeedManifest and picks the download entry for one
 * platform. A feed has either a `platforms` map or a single top-level `url` and `signature`;
 * reading enforces that one form is complete, and choosing relies on it. Errors are returned as
 * text naming the field, and the first one ends the reading.
 */
#include "updater/feed/manifest.hpp"

#include "common/url.hpp"

namespace lumo::updater {
namespace {

using json = nlohmann::json;

std::string type_name(const json& v) { return v.type_name(); }

std::string wrong_type(const std::string& field, const json& v, const char* expected) {
  return "invalid type for `" + field + "`: " + type_name(v) + ", expected " + expected;
}

// A string field that may be missing or null.
Result<std::optional<std::string>> optional_string(const json& obj, const char* key, const std::string& field) {
  // `key` is what is looked up in `obj`, while `field` is the full path shown in errors, such as
  // "platforms.x.url". Missing and null both give an empty optional, so the caller decides whether
  // the field is required.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(wrong_type(field, *it, "a string"));
  return std::optional<std::string>{it->get<std::string>()};
}

Result<std::optional<std::string>> optional_url(const json& obj, const char* key, const std::string& field) {
  auto text = optional_string(obj, key, field);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>{};
  // The normalized form is what gets stored, not the text as written in the feed.
  auto url = common::normalize_url(**text);
  if (!url) return fail("invalid value for `" + field + "`: " + url.error());
  return std::optional<std::string>{*url};
}

// Both fields are required here, so the empty optional that the helpers allow becomes a "missing
// field" error.
Result<PlatformEntry> read_entry(const json& v, const std::string& key) {
  const std::string where = "platforms." + key;
  if (!v.is_object()) return fail(wrong_type(where, v, "an object with `url` and `signature`"));
  auto url = optional_url(v, "url", where + ".url");
  if (!url) return fail(url.error());
  if (!*url) return fail("missing field `url` in `" + where + "`");
  auto sig = optional_string(v, "signature", where + ".signature");
  if (!sig) return fail(sig.error());
  if (!*sig) return fail("missing field `signature` in `" + where + "`");
  return PlatformEntry{std::move(**url), std::move(**sig)};
}

}  // namespace

Result<FeedManifest> read_manifest(const json& doc) {
  if (!doc.is_object()) return fail(wrong_type("manifest", doc, "a JSON object"));
  FeedManifest m;

  // "name" is another key for the same field; both at once is a duplicate.
  const bool has_version = doc.contains("version");
  const bool has_name = doc.contains("name");
  if (has_version && has_name) return fail("duplicate field `version` (also given as `name`)");
  if (!has_version && !has_name) return fail("missing field `version`");
  // Indexing a const json with an absent key is not allowed, so this picks the key already known
  // to exist.
  const json& version = has_version ? doc["version"] : doc["name"];
  if (!version.is_string()) return fail(wrong_type("version", version, "a string"));
  std::string text = version.get<std::string>();
  // Skips every leading lowercase "v", so "v1.2.0" and "vv1.2.0" both parse as "1.2.0". An
  // uppercase "V" is left for the parser.
  std::size_t vs = 0;
  while (vs < text.size() && text[vs] == 'v') ++vs;
  auto parsed = common::parse_version(std::string_view(text).substr(vs));
  if (!parsed) return fail("invalid value for `version`: " + parsed.error());
  m.version = std::move(*parsed);

  auto notes = optional_string(doc, "notes", "notes");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);

  auto date = optional_string(doc, "pub_date", "pub_date");
  if (!date) return fail(date.error());
  if (*date) {
    auto when = common::parse_rfc3339(**date);
    if (!when) return fail("invalid value for `pub_date`: " + when.error());
    m.pub_date = *when;
  }

  auto platforms = doc.find("platforms");
  // A null map counts as absent and makes the top-level fields required. An empty object counts as
  // present, so it passes here and the lookup in choose_platform finds nothing.
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail(wrong_type("platforms", *platforms, "an object of platform entries"));
    std::map<std::string, PlatformEntry> entries;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      // Each entry is checked, not just the one for this machine, so one malformed platform
      // rejects the whole manifest.
      auto entry = read_entry(it.value(), it.key());
      if (!entry) return fail(entry.error());
      entries.emplace(it.key(), std::move(*entry));
    }
    m.platforms = std::move(entries);
  }

  // A top-level "url" must be valid in either form.
  auto url = optional_url(doc, "url", "url");
  if (!url) return fail(url.error());
  auto sig = optional_string(doc, "signature", "signature");
  if (!sig) return fail(sig.error());
  // choose_platform dereferences both optionals without a test when there is no map; these checks
  // make that valid for manifests built here.
  if (!m.platforms) {
    if (!*url) return fail("the `url` field was not set on the updater response");
    if (!*sig) return fail("the `signature` field was not set on the updater response");
  }
  m.url = std::move(*url);
  m.signature = std::move(*sig);
  return m;
}

// Order matters, as the first key found wins: with os "linux", arch "x86_64" and suffix "deb",
// "linux-x86_64-deb" is tried before "linux-x86_64".
std::vector<std::string> candidate_keys(const PlatformChoice& choice) {
  std::vector<std::string> keys;
  const std::string general = choice.os + "-" + choice.arch;
  if (choice.suffix) keys.push_back(general + "-" + *choice.suffix);
  keys.push_back(general);
  return keys;
}

Result<PlatformEntry> choose_platform(const FeedManifest& manifest, const PlatformChoice& choice) {
  // Without a map the choice is ignored, even an explicit target.
  if (!manifest.platforms) return PlatformEntry{*manifest.url, *manifest.signature};
  const auto& platforms = *manifest.platforms;
  // An explicit target must match a key exactly; it never falls back to the os and arch keys.
  if (choice.target) {
    auto it = platforms.find(*choice.target);
    if (it == platforms.end())
      return fail("the platform `" + *choice.target + "` was not found in the response `platforms` object");
    return it->second;
  }
  const auto keys = candidate_keys(choice);
  for (const auto& key : keys) {
    auto it = platforms.find(key);
    if (it != platforms.end()) return it->second;
  }
  // Lists the keys in the order tried, such as ["linux-x86_64-deb", "linux-x86_64"], so the error
  // shows what the feed would have needed.
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  list += "]";
  return fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace lumo::updater
