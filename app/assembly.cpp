#include "app/assembly.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/page_calls.hpp"
#include "app/shell_config.hpp"
#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "backend/telemetry.hpp"
#include "platform/base/executor.hpp"
#include "platform/base/log.hpp"
#include "platform/base/restart.hpp"
#include "platform/base/single_instance.hpp"
#include "platform/base/system.hpp"
#include "platform/shell/web_shell.hpp"
#include "updater/flows/background_check.hpp"
#include "updater/flows/download_command.hpp"
#include "updater/flows/update_context.hpp"
#include "updater/install/leftovers.hpp"
#include "updater/install/restart.hpp"

namespace lumo::app {
namespace {

// The one way a failure ends the run: the standard-error line, the log, and
// once the window exists, a box with the same text, so a person sees it.
[[noreturn]] void fatal(const std::string& message, const AssemblyHooks& hooks, bool window_exists) {
  platform::log_line(message);
  if (window_exists && hooks.fatal_notice) hooks.fatal_notice(shell_config().product.name, message);
  platform::close_run_log();
  std::exit(1);
}

// This run's log; without one the lines still reach standard error.
void open_log(const std::string& identifier) {
  auto folder = platform::log_folder(identifier);
  auto opened = folder ? platform::open_run_log(*folder, "orkano-lumo") : fail(folder.error());
  if (!opened) platform::log_line("orkano-lumo: no log file this run: " + opened.error());
}

// The assembly and the event loop; `looping` is set when the loop is asked to run.
int assemble_and_run(const AssemblyHooks& hooks, bool& looping) {
  const ShellConfig& config = shell_config();

  // 0. One copy per user session: a second launch asks the running copy to
  //    show window "main" and ends here, before anything is built and long
  //    before the setup step would reclaim the ports (and kill the running
  //    copy's backend with them).
  platform::InstanceClaim instance = platform::claim_single_instance(config.product.identifier);
  if (instance.role == platform::InstanceClaim::Role::Forwarded ||
      instance.role == platform::InstanceClaim::Role::Busy)
    return 0;
  // Only the one copy writes the log: a second launch would rotate it away.
  open_log(config.product.identifier);

  // 1. The builder's settings: the one window and the asset origin.
  platform::ShellSettings settings;
  settings.identifier = config.product.identifier;
  settings.windows = {config.window};
  settings.assets = splash_assets();

  // 2. The child-process service: programs beside the shell, drained by tasks
  //    on the shared executor.
  platform::Executor executor;
  backend::LaunchSettings launch;
  launch.program_name = program_name(config.bundle.backend_program);
  launch.candidate_ports = hooks.candidate_ports.empty() ? config.candidate_ports : hooks.candidate_ports;

  // 3. The updater service: nothing set in code, everything from the configuration.
  updater::UpdaterEnv update_env;
  update_env.product_name = config.product.name;
  update_env.current_version = config.product.version;
  update_env.package_kind = config.package_kind;
  update_env.args = platform::own_arguments();
  update_env.executable = platform::own_executable();
  std::optional<updater::UpdateContext> updates;  // needs the shell; made after the build

  // 4. The page commands, dispatched with the services behind the grants.
  //    This is the one place the wiring cannot be done in a single pass: the
  //    shell is built with its call handler (page calls can arrive as soon as
  //    it runs), and the handler, the update service and the menu and tray
  //    services call back into the shell. So the handler reaches the shell
  //    through `shell_ptr`, and those services are made just after the build,
  //    before the loop first runs.
  platform::WebShell* shell_ptr = nullptr;
  OwnCommands commands;
  commands.start_update_download = [&updates] { return updater::start_update_download(*updates); };

  // 5. BackendChild, empty.
  backend::BackendChild backend_child;
  commands.restart_to_update = [&shell_ptr, &backend_child] { updater::restart_to_update(*shell_ptr, backend_child); };
  PageCalls page_calls(shell_ptr, executor,
                       {config.product.name, config.product.version, config.product.identifier,
                        std::string(updater::feed_name(config.package_kind)), launch.program_name},
                       commands);
  // The menu, tray and image services; their resources go with their document.
  std::optional<PageServices> services;  // needs the shell; made after the build
  settings.on_document_gone = [&services](std::uint64_t document) {
    if (services) services->document_gone(document);
  };
  settings.bridge_script = std::string(frontend::bridge_script());
  settings.on_call = [&page_calls](platform::IncomingCall call, platform::Reply reply) {
    page_calls.handle(std::move(call), std::move(reply));
  };

  // 6. The setup step, run once the window exists.
  const auto setup = [&]() -> Result<void> {
    backend::SetupTasks tasks;
    tasks.readiness_probe = [&shell_ptr, label = config.window.label](std::uint16_t port, std::stop_token stop) {
      backend::run_readiness_probe(*shell_ptr, label, port, {}, stop);
    };
    tasks.update_check = [&updates](std::stop_token stop) { updater::run_background_update_check(stop, *updates); };
    // Installer folders of earlier updates go on a task of their own: the
    // window is already up, and the UI thread's port reclamation is not held
    // up by a walk of the temporary folder. Not earlier, because only here
    // is this the one copy of the shell (a second launch never gets this
    // far), so no other copy can be writing such a folder.
    if (auto started = executor.spawn([name = config.product.name](std::stop_token stop) {
          updater::remove_leftover_installer_folders(platform::temp_dir(), name, stop);
        });
        !started)
      platform::log_line("Could not start removing leftover update folders: " + started.error());
    try {
      auto port = backend::run_setup(backend_child, executor, launch, tasks);
      if (!port) return fail("error encountered during setup hook: " + port.error());
      page_calls.set_grants(frontend::product_grants(*port));
      if (hooks.setup_done) hooks.setup_done(executor, *shell_ptr);
      return {};
    } catch (const std::exception& e) {
      // A started backend must not outlive the failed start.
      backend_child.take_and_kill();
      return fail(std::string("error encountered during setup hook: ") + e.what());
    }
  };

  // 7. Build.
  if (auto valid = updater::validate_settings(config.updater); !valid)
    fatal("error while building the Orkano Lumo application: " + valid.error(), hooks, false);
  auto built = hooks.create_shell ? hooks.create_shell(std::move(settings)) : platform::create_web_shell(std::move(settings));
  if (!built) fatal("error while building the Orkano Lumo application: " + built.error(), hooks, false);
  platform::WebShell& shell = **built;
  shell_ptr = &shell;
  updates.emplace(shell, backend_child, config.updater, std::move(update_env));
  const auto menu_host = platform::create_menu_host();
  const auto tray_host = platform::create_tray_host();
  ServiceHooks service_hooks;
  service_hooks.native_window = [&shell](const std::string& label) { return shell.native_window(label); };
  service_hooks.window_labels = [&shell] {
    std::vector<std::string> labels;
    if (auto list = shell.window_call("", "window.list", nlohmann::json::object()); list && list->is_array())
      for (const auto& l : *list)
        if (l.is_string()) labels.push_back(l.get<std::string>());
    return labels;
  };
  service_hooks.emit_to_document = [&shell](const DocumentKey& to, const std::string& event, std::string payload) {
    shell.emit_to_document(to.document, event, std::move(payload));
  };
  service_hooks.request_exit = [&shell] { shell.request_exit(); };
  service_hooks.app_name = config.product.name;
  service_hooks.app_version = config.product.version;
  services.emplace(std::move(service_hooks), *menu_host, *tray_host);
  page_calls.set_services(&*services);
  updates->options.before_exit = [&shell] {
    shell.exit_cleanup();
    platform::release_instance_locks();  // the installer starts the new version
  };
  // The lock's thread calls into the shell: it stops before the shell goes,
  // on every way out of here.
  struct ReleaseBeforeShell {
    platform::InstanceLock* lock;
    ~ReleaseBeforeShell() {
      if (lock) lock->release();
    }
  } release_before_shell{instance.lock.get()};
  if (instance.lock)
    instance.lock->serve([&shell, label = config.window.label](const std::string& token) {
      shell.post([&shell, label, token] { (void)shell.window_call(label, "shell.show", {{"startup_id", token}}); });
    });
  // The window went with the exit clean-up: the program starts again.
  updates->come_back = [] { platform::restart_process(); };
  updates->telemetry = [name = launch.program_name](const std::string& event, const backend::TelemetryFields& fields) {
    backend::track_telemetry(name, event, fields);
  };
  if (hooks.updates_ready) hooks.updates_ready(executor, *updates);

  // 8. Run, with the run-event handler.
  const auto on_run_event = [&](platform::RunEvent event) {
    if (event != platform::RunEvent::ExitRequested) return;
    if (hooks.exit_requested) hooks.exit_requested(shell);
    try {
      backend_child.take_and_kill();
      page_calls.end_runs();  // the programs the pages started go with the shell
    } catch (...) {
      // A failed kill is dropped like any other.
    }
    if (instance.lock) instance.lock->release();  // a launch from now on starts afresh
  };
  looping = true;
  // A failed window has been told of by the shell itself (the runtime's
  // dialog on Windows); a failed setup step ends a run whose window is up.
  if (auto ran = shell.run(setup, on_run_event); !ran)
    fatal("Failed to setup app: " + ran.error(), hooks, !ran.error().starts_with("window: "));
  page_calls.set_services(nullptr);
  services.reset();  // tray icons and menus go before their hosts
  if (instance.lock) instance.lock->release();  // the tasks' shutdown below may take a while

  // Tasks blocked in a transfer or a wait are not waited for: the process ends.
  if (!executor.shutdown(std::chrono::milliseconds(300))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int run_shell(const AssemblyHooks& hooks) {
  // What the steps let out ends the program with the message of the phase
  // it came from, never with an abort.
  bool looping = false;
  try {
    return assemble_and_run(hooks, looping);
  } catch (const std::exception& e) {
    fatal(std::string(looping ? "Failed to setup app: " : "error while building the Orkano Lumo application: ") +
              e.what(),
          hooks, looping);
  } catch (...) {
    fatal(looping ? "Failed to setup app: unknown error" : "error while building the Orkano Lumo application: unknown error",
          hooks, looping);
  }
}

}  // namespace lumo::app
