#pragma once
// What the update flows (background check, download command) work with.
// The assembly fills one from the built-in configuration; tests fill it with
// a local feed, short timings and a recording sink.
#include <atomic>
#include <functional>
#include <memory>

#include "updater/feed/settings.hpp"
#include "updater/feed/updater.hpp"
#include "updater/flows/classify.hpp"
#include "updater/flows/update_sink.hpp"
#include "updater/install/installer.hpp"

namespace lumo::updater {

struct UpdateContext {
  UpdateContext(UpdateSink sink_, UpdaterConfig config_, RunningProgram program_)
      : sink(std::move(sink_)), config(std::move(config_)), program(std::move(program_)) {}

  UpdateSink sink;
  UpdaterConfig config;
  RunningProgram program;  // program.args: the shell's own arguments, program path first
  UpdaterTuning tuning;  // none in the product
  TelemetryFn telemetry;
  InstallerPlatform installer = system_installer_platform();
  // After a hand-off whose exit clean-up ran but whose installer could not
  // be started, once the failure is reported: brings the program back (the
  // product starts itself again).
  std::function<void()> come_back;
  // Set while a download command runs; copies of the context share it.
  std::shared_ptr<std::atomic<bool>> download_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lumo::updater
