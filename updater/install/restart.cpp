#include "updater/install/restart.hpp"

namespace lumo::updater {

void restart_to_update(backend::BackendChild& backend, const std::function<void()>& exit_cleanup,
                       const RestartOptions& options) {
  backend::stop_backend(backend, options.settle);
  if (exit_cleanup) exit_cleanup();
  options.replace_process();
}

}  // namespace lumo::updater
