#pragma once
// The feed's answer, read and validated as a whole, and the choice of the
// bundle for this platform.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datetime.hpp"
#include "common/semver.hpp"
#include "common/result.hpp"

namespace lumo::updater {

struct PlatformEntry {
  std::string url;  // normalised absolute URL
  std::string signature;
};

struct FeedManifest {
  common::Version version;
  std::optional<std::string> notes;
  std::optional<common::DateTime> pub_date;
  // Present (possibly empty) in the per-platform form.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // The single-bundle form's bundle; ignored in the per-platform form.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Validates every field, also entries for other platforms; the failure text
// names the field at fault.
Result<FeedManifest> read_manifest(const nlohmann::json& doc);

struct PlatformChoice {
  std::string os;
  std::string arch;
  std::optional<std::string> suffix;  // the package kind's key suffix, if recognised
  std::optional<std::string> target;  // an override key replacing the choice
};

// The platform keys tried, in order, when no override is set.
std::vector<std::string> candidate_keys(const PlatformChoice& choice);

Result<PlatformEntry> choose_platform(const FeedManifest& manifest, const PlatformChoice& choice);

}  // namespace lumo::updater
