/*
 * Builds the feed document from either per-platform entries or one bundle's url and signature,
 * then checks it twice before returning text: the updater's reader must accept the whole document,
 * and each signature must decode. The first failure ends the call with its reason, so the caller
 * never receives partial text. The date is not filled in here; now_rfc3339 gives a string that
 * fits pub_date.
 */
#include "tools/lumo-release/release_manifest.hpp"

#include <ctime>
#include <tuple>

#include <nlohmann/json.hpp>

#include "updater/feed/manifest.hpp"
#include "updater/verify/minisign.hpp"

namespace lumo::release {

Result<std::string> write_manifest(const ManifestInput& input) {
  nlohmann::ordered_json doc;
  doc["version"] = input.version;
  if (input.notes) doc["notes"] = *input.notes;
  if (input.pub_date) doc["pub_date"] = *input.pub_date;
  if (!input.platforms.empty()) {
    // One stray field is enough to refuse, since it would otherwise be dropped without notice.
    if (input.url || input.signature)
      return fail("give either platform entries or a single bundle's url and signature, not both");
    nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
    for (const auto& [key, url, signature] : input.platforms) {
      // Assigning to a key that exists would replace the earlier entry, so this test must come
      // first.
      if (platforms.contains(key)) return fail("platform `" + key + "` is given twice");
      platforms[key] = {{"url", url}, {"signature", signature}};
    }
    doc["platforms"] = std::move(platforms);
  } else {
    if (!input.url || !input.signature) return fail("give platform entries, or a single bundle's url and signature");
    doc["url"] = *input.url;
    doc["signature"] = *input.signature;
  }

  // The shell's reader decides; a manifest it rejects is never written.
  auto read = updater::read_manifest(nlohmann::json::parse(doc.dump()));
  if (!read) return fail("the shell would reject this manifest: " + read.error());

  // A signature the shell cannot decode would fail every download.
  auto check_signature = [](const std::string& where, const std::string& text) -> Result<void> {
    auto sig = updater::decode_signature(text);
    if (!sig) return fail("the signature of " + where + " is not usable: " + sig.error());
    return {};
  };
  for (const auto& [key, url, signature] : input.platforms) {
    auto ok = check_signature("`" + key + "`", signature);
    if (!ok) return fail(ok.error());
  }
  // The signature is set here: without platforms, the branch above returned unless both fields
  // were given.
  if (input.platforms.empty()) {
    auto ok = check_signature("the bundle", *input.signature);
    if (!ok) return fail(ok.error());
  }
  return doc.dump(2) + "\n";
}

std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // The Z is literal text, true only because gmtime_r filled tm in UTC.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace lumo::release
