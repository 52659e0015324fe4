// The feed's answer: any bytes the network hands us, read as the updater does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/url.hpp"
#include "updater/feed/manifest.hpp"

using namespace lumo::updater;

namespace {

bool contains(const std::map<std::string, PlatformEntry>& entries, const PlatformEntry& e) {
  for (const auto& [key, value] : entries)
    if (value.url == e.url && value.signature == e.signature) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  auto manifest = read_manifest(doc);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().empty());
    return 0;
  }

  // The version written out reads back as the same version.
  const auto again = lumo::common::parse_version(manifest->version.to_string());
  FUZZ_CHECK(again && *again == manifest->version);
  FUZZ_CHECK(again->to_string() == manifest->version.to_string());

  // Addresses are stored normalised: normalising them again changes nothing.
  const auto stable = [](const std::string& url) {
    const auto n = lumo::common::normalize_url(url);
    return n && *n == url;
  };
  if (manifest->url) FUZZ_CHECK(stable(*manifest->url));
  if (manifest->platforms)
    for (const auto& [key, entry] : *manifest->platforms) FUZZ_CHECK(stable(entry.url));
  else FUZZ_CHECK(manifest->url && manifest->signature);

  // The choice is one of the published bundles, or a failure naming a key.
  const PlatformChoice choices[] = {
      {"windows", "x86_64", "msi", std::nullopt},
      {"linux", "x86_64", "appimage", std::nullopt},
      {"linux", "aarch64", std::nullopt, std::nullopt},
      {"windows", "x86_64", std::nullopt,
       manifest->platforms && !manifest->platforms->empty()
           ? std::optional<std::string>(manifest->platforms->begin()->first)
           : std::optional<std::string>("windows-x86_64")},
  };
  for (const auto& choice : choices) {
    const auto chosen = choose_platform(*manifest, choice);
    if (!manifest->platforms) {
      FUZZ_CHECK(chosen && chosen->url == *manifest->url && chosen->signature == *manifest->signature);
    } else if (chosen) {
      FUZZ_CHECK(contains(*manifest->platforms, *chosen));
    } else {
      FUZZ_CHECK(chosen.error().find("platform") != std::string::npos);
    }
  }
  return 0;
}
