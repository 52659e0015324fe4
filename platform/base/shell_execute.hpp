#pragma once
// Launching a file through the desktop shell with the verb "open", as an
// installer is started. The launch is not waited for and its outcome is not
// examined.
#include <string>

namespace lumo::platform {

// Windows: ShellExecuteW (no owner, "open", no working folder, SW_SHOW).
// Linux: the file is started directly (searched on PATH when it names no
// folder) with `parameters` split by the Windows command-line rules.
void shell_execute_open(const std::string& file, const std::string& parameters);

}  // namespace lumo::platform
