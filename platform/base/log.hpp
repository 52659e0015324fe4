#pragma once
// The shell's diagnostics: each line goes to standard error exactly as
// written and, once the run's log is open, to a log file with the time in
// front. The log is bounded: a few files, one per run, each of limited size.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lumo::platform {

struct LogLimits {
  // Files kept: this run's and the runs' before it ("<name>.1.log" is the last).
  std::size_t files = 3;
  // What one run may write; past it one closing line says so and the rest
  // goes to standard error only.
  std::size_t bytes_per_run = 1024 * 1024;
};

// The folder of the run logs: the per-user local application data folder
// on Windows, the XDG state folder on Linux, under the identifier.
Result<std::filesystem::path> log_folder(const std::string& identifier);

// Starts this run's log in `folder` (made when missing) as "<name>.log",
// shifting the earlier ones up by one and dropping the oldest. Lines written
// before it are on standard error only. A second call starts it anew.
Result<std::filesystem::path> open_run_log(const std::filesystem::path& folder, const std::string& name,
                                           const LogLimits& limits = {});
// Ends the log (further lines go to standard error only).
void close_run_log();

// One line (no newline of its own): to standard error in one write, and to
// the log. Safe from any thread. For lines whose whole text is fixed by the
// product ("Failed to setup app: …", "Update check failed: …").
void log_line(std::string_view line);

// The program's name in front of its own diagnostic lines.
inline constexpr std::string_view kLogPrefix = "orkano-lumo: ";
// The shell's own diagnostic line: kLogPrefix, then `line`, as log_line
// writes it. Safe from any thread.
void log_note(std::string_view line);

}  // namespace lumo::platform
