#pragma once
// Sorting an update failure's text into a category the page can explain,
// with that category's message and hint.
#include <functional>
#include <string>
#include <string_view>

#include "backend/telemetry.hpp"
#include "updater/flows/status.hpp"

namespace lumo::updater {

// Hands one telemetry record to the backend program (track_telemetry with
// the program's name bound in the product).
using TelemetryFn = std::function<void(const std::string& event, const backend::TelemetryFields& fields)>;

// Full Unicode lower-casing (root locale), so keywords match whatever the
// case of the failure text.
std::string lower_unicode(std::string_view text);

// The manual-install hint of "permission": the download folder on the host
// that serves the feed (feed_host of the updater settings).
std::string permission_hint(std::string_view feed_host);

// The error status for a failure text, with `raw` kept unchanged. Its
// category is "install_busy", "integrity", "disk_space", "permission",
// "network" or "unknown": the first keyword group that occurs anywhere in
// the lowered text. Hands
// exactly one "lumo_update_failure" record to `telemetry` before returning.
UpdateStatus classify_update_failure(const std::string& raw, const TelemetryFn& telemetry, std::string_view feed_host);

}  // namespace lumo::updater
