#pragma once
// Launching a file through the desktop shell with the verb "open", as an
// installer is started: whether it started is known at once, how it ended
// when it is waited for.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lumo::platform {

class ShellLaunch {
 public:
  virtual ~ShellLaunch() = default;  // the process runs on
  // Blocks until the started process ends; its exit code (128 + the signal
  // for a killed one on Linux), or nullopt when it cannot be waited for.
  virtual std::optional<int> wait() = 0;
};

// Windows: ShellExecuteExW (no owner, "open", no working folder, SW_SHOW).
// Linux: the file is started directly (searched on PATH when it names no
// folder) with `parameters` split by the Windows command-line rules. Fails
// with the system's text when nothing was started.
Result<std::unique_ptr<ShellLaunch>> shell_execute_open(const std::string& file, const std::string& parameters);

}  // namespace lumo::platform

namespace lumo::platform {

// Points the standard streams at the null device, so that a process whose
// reader has gone (and the programs it starts) write nowhere, harmlessly.
void quiet_standard_streams();

// Starts `program` with `args` (the program path not among them) as a new
// run of its own, with no handles of this process. On Linux the process is
// replaced and this returns only on a failure.
Result<void> start_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace lumo::platform
