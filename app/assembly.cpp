#include "app/assembly.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>

#include "app/page_calls.hpp"
#include "app/shell_config.hpp"
#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "backend/telemetry.hpp"
#include "frontend/grants.hpp"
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
  // The window's own pages, where its top document may go and from which the
  // user may open addresses outside it: the shell's, and the backend's once
  // its port is chosen (the grants' origins). UI thread.
  std::vector<std::string> backend_origins;
  settings.page_rules.granted = [&backend_origins, label = config.window.label](const std::string& window,
                                                                               const std::string& address) {
    if (window != label) return false;
    if (frontend::is_local_origin(address)) return true;
    for (const auto& pattern : backend_origins)
      if (frontend::origin_matches(pattern, address)) return true;
    return false;
  };
  settings.page_rules.openable = [](const std::string& address) { return frontend::open_allowed(address); };
  settings.on_call = [&page_calls](platform::IncomingCall call, platform::Reply reply) {
    page_calls.handle(std::move(call), std::move(reply));
  };
  // Who may call what, decided before the shell reads a byte of a call's body.
  settings.gate_call = [&page_calls](const std::string& window, const std::string& origin, const std::string& command) {
    return page_calls.gate(window, origin, command);
  };

  // 6. The setup step, run once the window exists. Its effects keep their
  //    order (reclamation, the backend on the chosen port, then its tasks),
  //    but they run on a task of their own, not on the UI thread: the
  //    reclamation alone blocks for its fixed wait, and the window would
  //    neither paint its splash nor animate it meanwhile. A failure there
  //    ends the run as one returned here would ("Failed to setup app:"); an
  //    exit requested meanwhile stops it and leaves no backend running.
  std::stop_source setup_stop;
  std::optional<std::string> setup_error;  // UI thread
  // The backend ending by itself once the window shows its pages leaves the
  // user before the engine's error page for our address, with no way on: the
  // window tells them instead and offers the restart. Both halves are learned
  // on other threads and met here, in either order. Nothing is restarted by
  // itself: a backend that fails at once would restart in a loop. UI thread.
  struct EngineEnd {
    bool handed_over = false;
    std::optional<platform::ProcessEvent> ended;
    bool shown = false;
  } engine_end;
  const auto tell_engine_stopped = [&] {
    if (!engine_end.handed_over || !engine_end.ended || engine_end.shown) return;
    // Taken out meanwhile: the shell stops it (an exit, an update, a restart).
    if (setup_stop.stop_requested() || !backend_child.holds()) return;
    engine_end.shown = true;
    const auto& end = *engine_end.ended;
    platform::log_line("orkano-lumo: the backend program ended by itself (" +
                       (end.signal ? "signal " + std::to_string(*end.signal)
                                   : end.code ? "exit code " + std::to_string(*end.code) : std::string("no exit code")) +
                       "); the window says so and offers a restart");
    (void)shell_ptr->navigate(config.window.label, std::string(frontend::kAssetOrigin) + "/" + kEngineStoppedPage);
  };
  const auto setup_backend = [&](std::stop_token stop) {
    backend::SetupTasks tasks;
    // On this thread, before the probe can hand the window over: the grants
    // follow the port, and the UI thread takes them first.
    tasks.backend_started = [&shell_ptr, &page_calls, &backend_origins](std::uint16_t port) {
      shell_ptr->post([&page_calls, &backend_origins, port] {
        auto grants = frontend::product_grants(port);
        backend_origins = grants.remote_origins;
        page_calls.set_grants(std::move(grants));
      });
    };
    tasks.readiness_probe = [&](std::uint16_t port, std::stop_token stop) {
      if (!backend::run_readiness_probe(*shell_ptr, config.window.label, port, {}, stop)) return;
      // After the hand-over's own load, so a notice comes after it.
      shell_ptr->post([&] {
        engine_end.handed_over = true;
        tell_engine_stopped();
      });
    };
    tasks.backend_ended = [&](const platform::ProcessEvent& end) {
      shell_ptr->post([&, end] {
        engine_end.ended = end;
        tell_engine_stopped();
      });
    };
    tasks.update_check = [&updates](std::stop_token stop) { updater::run_background_update_check(stop, *updates); };
    std::string error;
    try {
      auto port = backend::run_setup(backend_child, executor, launch, tasks, stop);
      if (port) {
        shell_ptr->post([&] {
          if (hooks.setup_done) hooks.setup_done(executor, *shell_ptr);
        });
        return;
      }
      error = port.error();
    } catch (const std::exception& e) {
      // A started backend must not outlive the failed start.
      backend_child.take_and_kill();
      error = e.what();
    }
    if (stop.stop_requested()) return;  // the shell is ending anyway
    shell_ptr->post([&shell_ptr, &setup_error, error] {
      if (!setup_error) setup_error = "error encountered during setup hook: " + error;
      shell_ptr->request_exit();
    });
  };
  const auto setup = [&]() -> Result<void> {
    // Installer folders of earlier updates go on a task of their own, not
    // holding up the backend's start. Not earlier, because only here is
    // this the one copy of the shell (a second launch never gets this far),
    // so no other copy can be writing such a folder.
    if (auto started = executor.spawn([name = config.product.name](std::stop_token stop) {
          updater::remove_leftover_installer_folders(platform::temp_dir(), name, stop);
        });
        !started)
      platform::log_line("Could not start removing leftover update folders: " + started.error());
    auto started = executor.spawn([&](std::stop_token stop) {
      // The executor's stop (the shell's end) stops the setup too.
      std::stop_callback forward(stop, [&setup_stop] { setup_stop.request_stop(); });
      setup_backend(setup_stop.get_token());
    });
    if (!started) return fail("error encountered during setup hook: " + started.error());
    return {};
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
  service_hooks.window_labels = [&shell] { return shell.window_labels(); };
  service_hooks.emit_to_document = [&shell](const DocumentKey& to, const std::string& event, std::string payload) {
    shell.emit_to_document(to.document, event, std::move(payload));
  };
  service_hooks.request_exit = [&shell] { shell.request_exit(); };
  service_hooks.take_user_input = [&shell](const std::string& label) { return shell.take_user_input(label); };
  service_hooks.app_name = config.product.name;
  service_hooks.app_version = config.product.version;
  service_hooks.run_off_ui = [&executor](std::function<void()> work) {
    return static_cast<bool>(executor.spawn([work = std::move(work)](std::stop_token) { work(); }));
  };
  service_hooks.post_to_ui = [&shell](std::function<void()> fn) { shell.post(std::move(fn)); };
  services.emplace(std::move(service_hooks), *menu_host, *tray_host);
  page_calls.set_services(&*services);
  updates->options.before_exit = [&shell] {
    shell.drain_and_close();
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
      shell.post([&shell, label, token] { (void)shell.bring_forward(label, token); });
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
    // First the stop, then the kill: a setup still under way then either
    // starts no backend or kills the one it just started.
    setup_stop.request_stop();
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
  auto ran = shell.run(setup, on_run_event);
  if (ran && setup_error) ran = fail(*setup_error);
  if (!ran) fatal("Failed to setup app: " + ran.error(), hooks, !ran.error().starts_with("window: "));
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
