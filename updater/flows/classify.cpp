/*
 * Turns a failure text into an error status by searching its lowered form for known keywords.
 * classify_update_failure takes the group that find_group picks, sends its category to telemetry
 * and fills the status from the same group. The tables are constants, so returned group references
 * stay valid.
 */
#include "updater/flows/classify.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

namespace lumo::updater {
namespace {

struct Group {
  std::string_view category;
  // The network group fills all nine slots; a longer list needs a larger array.
  std::array<std::string_view, 9> keywords;  // unused slots stay empty
  std::string_view message;
  std::string_view hint;
};

// Searched in this order; the first group with a match decides. "curl" is
// the name our HTTP layer puts into every transport failure text.
constexpr Group kGroups[] = {
    {"install_busy",
     {"already running", "etxtbsy", "text file busy", "resource busy"},
     "Orkano Lumo is still running and the update can't replace it.",
     "Quit every Orkano Lumo window from the menubar, then click Retry."},
    {"integrity",
     {"signature", "minisign", "integrity", "verification failed"},
     "The update bundle's signature didn't match what we expected.",
     "Retry once \u2014 if it persists, the CDN may have a stale artifact; reach out to support."},
    {"disk_space",
     {"enospc", "no space", "disk full"},
     "Not enough free space on the disk to install the update.",
     "Free up a few hundred MB and click Retry."},
    {"permission",
     {"eacces", "eperm", "permission denied", "operation not permitted"},
     "Orkano Lumo couldn't write to /Applications.",
     {}},  // permission_hint: names the configured feed host
    {"network",
     {"timeout", "timed out", "connection", "dns", "network", "curl", "io error", "status: 5", "status: 4"},
     "Couldn't reach the update server.",
     "Check your connection and click Retry."},
};

// Kept out of kGroups because it has no keywords and could never match there.
constexpr Group kUnknown{"unknown",
                         {},
                         "The update couldn't be installed.",
                         "Click Retry \u2014 if it keeps failing, copy the details below into a "
                         "feedback report."};

// Order settles texts that fit several groups: "curl: permission denied" is permission, not
// network, since that group comes first. Matching is by substring, so "status: 404" is caught by
// "status: 4". Keywords must be written in lower case, as only the text is lowered.
const Group& find_group(std::string_view raw) {
  const std::string lowered = lower_unicode(raw);
  for (const auto& group : kGroups)
    for (auto keyword : group.keywords)
      if (!keyword.empty() && lowered.find(keyword) != std::string::npos) return group;
  return kUnknown;
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string permission_hint(std::string_view feed_host) {
  return "Try a manual install: download the latest DMG from " + std::string(feed_host) + "/cdn/orkano/lumo/.";
}

UpdateStatus classify_update_failure(const std::string& raw, const TelemetryFn& telemetry, std::string_view feed_host) {
  const Group& group = find_group(raw);
  // Telemetry gets only the category; the raw text goes into the status alone.
  if (telemetry) telemetry("lumo_update_failure", {{"category", std::string(group.category)}});
  // This hint depends on the configured host, so it is built here and the table's entry stays
  // empty.
  std::string hint = group.category == "permission" ? permission_hint(feed_host) : std::string(group.hint);
  return {UpdateStatus::Error{std::string(group.category), std::string(group.message), std::move(hint), raw}};
}

}  // namespace lumo::updater
