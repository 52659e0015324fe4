#pragma once
// The background update check: shortly after start and then every four
// hours, ask the feed for a newer release, report the answer through
// telemetry and tell the pages.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updater/flows/update_context.hpp"

namespace lumo::updater {

struct BackgroundCheckOptions {
  std::chrono::milliseconds first_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds interval{std::chrono::hours(4)};
  // Determined once, at the first cycle.
  std::function<std::string_view()> install_method = [] { return detect_install_method(); };
  // One diagnostic line, with its line break.
  std::function<void(const std::string& line)> error_line;  // empty: standard error
};

// Runs until the process ends, `stop` asks it to, or no updater can be built
// ("Updater unavailable: …", which ends it for good). Each cycle hands its
// telemetry record over before it emits its status or writes its line.
void run_background_update_check(std::stop_token stop, const UpdateContext& ctx,
                                 const BackgroundCheckOptions& options = {});

}  // namespace lumo::updater
