/*
 * Restarts the program in a fixed order: the backend stops, the optional clean-up runs (closing
 * the shell, in the WebShell overload), and replacing the process comes last.
 */
#include "updater/install/restart.hpp"

namespace lumo::updater {

void restart_to_update(backend::BackendChild& backend, const std::function<void()>& exit_cleanup,
                       const RestartOptions& options) {
  backend::stop_backend(backend, options.settle);
  if (exit_cleanup) exit_cleanup();
  options.replace_process();
}

void restart_to_update(platform::WebShell& shell, backend::BackendChild& backend,
                       const RestartOptions& options) {
  restart_to_update(backend, [&shell] { shell.drain_and_close(); }, options);
}

}  // namespace lumo::updater
