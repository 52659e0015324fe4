/*
 * Repeats an update check on the calling task until it is stopped or no updater can be built. Each
 * cycle builds a new updater from the context, runs its check, and turns the outcome into one of
 * three telemetry outcomes plus a status or a diagnostic line. A failed check emits no status, so
 * the pages keep what they last heard.
 */
#include "updater/flows/background_check.hpp"

#include <cstdio>
#include <exception>

#include "common/semver.hpp"
#include "platform/base/executor.hpp"
#include "platform/base/log.hpp"

namespace lumo::updater {

void run_background_update_check(std::stop_token stop, const UpdateContext& ctx,
                                 const BackgroundCheckOptions& options) {
  const auto write_line = [&](const std::string& line) {
    if (options.error_line) {
      options.error_line(line);
    } else {
      std::string_view text = line;
      // Lines are composed with a line break for error_line; the log gets them without it.
      if (text.ends_with('\n')) text.remove_suffix(1);
      platform::log_line(text);
    }
  };
  const auto send = [&](backend::TelemetryFields fields) {
    if (ctx.telemetry) ctx.telemetry("update_check", fields);
  };

  if (!platform::sleep_for(stop, options.first_wait)) return;

  const std::string method(options.install_method ? options.install_method() : detect_install_method());
  auto parsed = common::parse_version(ctx.program.current_version);
  // Text that does not parse is kept as it is, but build_updater refuses it too, so the first
  // cycle then ends the task.
  const std::string current = parsed ? parsed->to_string() : ctx.program.current_version;

  while (true) {
    // One cycle; false when no updater can be built (the task then ends).
    const auto cycle = [&]() -> bool {
      auto updater = build_updater(ctx.config, ctx.program, ctx.tuning);
      if (!updater) {
        write_line("Updater unavailable: " + updater.error() + "\n");
        return false;
      }
      auto result = updater->check();
      if (!result) {
        send({{"install_method", method}, {"current_version", current}, {"outcome", "network_error"}});
        write_line("Update check failed: " + result.error() + "\n");
      } else if (!result->has_value()) {
        send({{"install_method", method}, {"current_version", current}, {"outcome", "up_to_date"}});
        emit_update_status(ctx.sink, UpdateStatus::idle());
      } else {
        const std::string version = (*result)->version;
        send({{"install_method", method},
              {"current_version", current},
              {"latest_version", version},
              {"outcome", "available"}});
        emit_update_status(ctx.sink, UpdateStatus::available(version, current));
      }
      return true;
    };
    try {
      // A false return comes only from a failed build, which sends no telemetry; failed checks
      // return true and are tried again.
      if (!cycle()) return;
    } catch (const std::exception& e) {
      // Whatever a cycle lets out counts as a failed check; the next one comes.
      try {
        // Reporting may throw as well, for instance from the telemetry callback, and must not end
        // the loop.
        send({{"install_method", method}, {"current_version", current}, {"outcome", "network_error"}});
        write_line(std::string("Update check failed: ") + e.what() + "\n");
      } catch (...) {}
    }
    // The interval counts from the end of a cycle, so a slow check delays the next one.
    if (!platform::sleep_for(stop, options.interval)) return;
  }
}

}  // namespace lumo::updater
