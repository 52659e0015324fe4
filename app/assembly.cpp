#include "app/assembly.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/build_values.hpp"
#include "app/page_calls.hpp"
#include "app/shell_config.hpp"
#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "platform/executor.hpp"
#include "platform/web_shell.hpp"

namespace lumo::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

int run_shell() {
  const ShellConfig& config = shell_config();

  // Builder settings: the one window and the asset origin.
  platform::ShellSettings settings;
  settings.identifier = config.product.identifier;
  settings.windows = {config.window};
  settings.assets = splash_assets();
#ifdef LUMO_TEST_BUILD
  settings.allow_automation = true;
#endif

  // Shared state and services: the executor for tasks, the backend's handle.
  platform::Executor executor;
  backend::BackendChild backend_child;

  backend::LaunchSettings launch;
  launch.program_name = program_name(config.bundle.backend_program);
  launch.candidate_ports = config.candidate_ports;

  // The page commands and services, reached through the bridge.
  platform::WebShell* shell_ptr = nullptr;
  OwnCommands commands;
  PageCalls page_calls(shell_ptr, executor,
                       {config.product.name, config.product.version, config.product.identifier,
                        config.updater.package_kind.empty() ? "unknown" : config.updater.package_kind,
                        launch.program_name},
                       commands);
  settings.bridge_script = std::string(frontend::bridge_script());
  settings.on_call = [&page_calls](platform::IncomingCall call, platform::Reply reply) {
    page_calls.handle(std::move(call), std::move(reply));
  };

  auto built = platform::create_web_shell(std::move(settings));
  if (!built) fatal("error while building the Orkano Lumo application: " + built.error());
  platform::WebShell& shell = **built;
  shell_ptr = &shell;

  const auto setup = [&]() -> Result<void> {
    backend::SetupTasks tasks;
    tasks.readiness_probe = [&shell, label = config.window.label](std::uint16_t port, std::stop_token stop) {
      backend::run_readiness_probe(shell, label, port, {}, stop);
    };
    auto port = backend::run_setup(backend_child, executor, launch, tasks);
    if (!port) return fail("error encountered during setup hook: " + port.error());
    page_calls.set_grants(frontend::product_grants(*port));
    return {};
  };
  const auto on_run_event = [&](platform::RunEvent event) {
    if (event == platform::RunEvent::ExitRequested) backend_child.take_and_kill();
  };

  if (auto ran = shell.run(setup, on_run_event); !ran) fatal("Failed to setup app: " + ran.error());

  // Tasks blocked in a transfer or a wait are not waited for: the process ends.
  if (!executor.shutdown(std::chrono::milliseconds(300))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace lumo::app
