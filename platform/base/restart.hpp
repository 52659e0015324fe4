#pragma once
// Replacing the running process with a fresh start of the same program.

namespace lumo::platform {

// Starts the running executable again with the arguments this process was
// started with, in place of this process. Does not return; if the program
// cannot be started again, the process ends with exit code 1.
[[noreturn]] void restart_process();

}  // namespace lumo::platform
