#pragma once
// What the update flows (background check, download command) work with.
// The assembly fills one from the built-in configuration; tests fill it with
// a local feed, short timings and recording stand-ins.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "backend/backend_child.hpp"
#include "platform/shell/web_shell.hpp"
#include "updater/feed/settings.hpp"
#include "updater/feed/updater.hpp"
#include "updater/flows/classify.hpp"
#include "updater/install/installer.hpp"

namespace lumo::updater {

struct UpdateContext {
  UpdateContext(platform::WebShell& shell_, backend::BackendChild& backend_, UpdaterSettings settings_,
                UpdaterEnv env_)
      : shell(shell_), backend(backend_), settings(std::move(settings_)), env(std::move(env_)) {}

  platform::WebShell& shell;
  backend::BackendChild& backend;
  UpdaterSettings settings;
  UpdaterEnv env;  // env.args: the shell's own arguments, program path first
  // The product sets only before_exit (the shell's exit clean-up).
  UpdaterOptions options;
  TelemetryFn telemetry;
  InstallerPlatform installer = system_installer_platform();
  // After a hand-off whose exit clean-up ran but whose installer could not
  // be started, once the failure is reported: brings the program back (the
  // product starts itself again).
  std::function<void()> come_back;
  std::chrono::milliseconds stop_settle = backend::kStopSettle;
  // Set while a download command runs; copies of the context share it.
  std::shared_ptr<std::atomic<bool>> download_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lumo::updater
