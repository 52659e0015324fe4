/*
 * Stops the backend, then the shell, and only then calls the caller-supplied replace_process.
 */
#include "updater/restart.hpp"

namespace lumo::updater {

void restart_to_update(platform::WebShell& shell, backend::BackendChild& backend,
                       const RestartOptions& options) {
  // Done first, as no code here may get to run after replace_process.
  backend::stop_backend(backend, options.settle);
  shell.exit_cleanup();
  options.replace_process();
}

}  // namespace lumo::updater
