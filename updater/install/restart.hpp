#pragma once
// The page command that restarts the shell into the installed new version.
#include <chrono>
#include <functional>

#include "backend/backend_child.hpp"
#include "platform/base/restart.hpp"

namespace lumo::updater {

struct RestartOptions {
  std::chrono::milliseconds settle = backend::kStopSettle;
  // Replaces the process with a fresh start of the same program.
  std::function<void()> replace_process = [] { platform::restart_process(); };
};

// Stops the backend (and waits the settle time even when there was none),
// runs the exit clean-up (the shell's) and restarts the program with the
// same arguments. Emits no status. Returns only if replace_process does (tests).
void restart_to_update(backend::BackendChild& backend, const std::function<void()>& exit_cleanup,
                       const RestartOptions& options = {});

}  // namespace lumo::updater
