#include "app/assembly.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/page_calls.hpp"
#include "app/shell_config.hpp"
#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "backend/telemetry.hpp"
#include "platform/executor.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "platform/web_shell.hpp"
#include "updater/background_check.hpp"
#include "updater/download_command.hpp"
#include "updater/leftovers.hpp"
#include "updater/restart.hpp"
#include "updater/update_context.hpp"

namespace lumo::app {
namespace {

#ifdef LUMO_TEST_BUILD
// Test builds only: a burst of progress statuses some time after start, or
// once a file appears (a test creates it when its pages listen), so tests can
// measure the event channel in the real web engine.
void start_test_burst(platform::Executor& executor, platform::WebShell& shell) {
  const char* count = std::getenv("LUMO_TEST_BURST_COUNT");
  const char* after = std::getenv("LUMO_TEST_BURST_AFTER_MS");
  const char* when = std::getenv("LUMO_TEST_BURST_WHEN");
  if (!count) return;
  const long n = std::atol(count);
  const long delay = after ? std::atol(after) : 0;
  (void)executor.spawn([&shell, n, delay, when = std::string(when ? when : "")](std::stop_token stop) {
    if (!platform::sleep_for(stop, std::chrono::milliseconds(delay))) return;
    while (!when.empty() && !std::filesystem::exists(when))
      if (!platform::sleep_for(stop, std::chrono::milliseconds(20))) return;
    for (long i = 1; i <= n; ++i)
      shell.emit("updater:state", "{\"state\":\"downloading\",\"downloaded\":" + std::to_string(i) +
                                      ",\"total\":" + std::to_string(n) + "}");
  });
}

// Test builds only: where no page runs (the windowless shell), the shell
// itself calls start_update_download when a check finds a newer release, as
// the page's button would, if LUMO_TEST_UPDATE_ON_AVAILABLE is set. The
// check's telemetry record is sent just before its "available" status.
void start_download_on_available(platform::Executor& executor, std::optional<updater::UpdateContext>& updates) {
  if (!std::getenv("LUMO_TEST_UPDATE_ON_AVAILABLE")) return;
  updates->telemetry = [send = updates->telemetry, &executor, &updates](const std::string& event,
                                                                        const backend::TelemetryFields& fields) {
    send(event, fields);
    const bool available =
        event == "update_check" &&
        std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"outcome", "available"}) !=
            fields.end();
    if (!available) return;
    auto started = executor.spawn([&updates](std::stop_token) { (void)updater::start_update_download(*updates); });
    if (!started) std::fprintf(stderr, "test hook: could not start the download: %s\n", started.error().c_str());
  };
}
#endif

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// The assembly and the event loop; `looping` is set when the loop is asked to run.
int assemble_and_run(bool& looping) {
  const ShellConfig& config = shell_config();

  // 0. One copy per user session: a second launch asks the running copy to
  //    show window "main" and ends here, before anything is built and long
  //    before the setup step would reclaim the ports (and kill the running
  //    copy's backend with them).
  platform::InstanceClaim instance = platform::claim_single_instance(config.product.identifier);
  if (instance.role == platform::InstanceClaim::Role::Forwarded ||
      instance.role == platform::InstanceClaim::Role::Busy)
    return 0;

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
  launch.candidate_ports = config.candidate_ports;

  // 3. The updater service: nothing set in code, everything from the configuration.
  updater::UpdaterEnv update_env;
  update_env.product_name = config.product.name;
  update_env.current_version = config.product.version;
  update_env.package_kind = config.package_kind;
  update_env.args = platform::own_arguments();
  update_env.executable = platform::own_executable();
  std::optional<updater::UpdateContext> updates;  // needs the shell; made after the build

  // 4. The page commands, dispatched with the services behind the grants.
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
      std::fprintf(stderr, "Could not start removing leftover update folders: %s\n", started.error().c_str());
    try {
      auto port = backend::run_setup(backend_child, executor, launch, tasks);
      if (!port) return fail("error encountered during setup hook: " + port.error());
      page_calls.set_grants(frontend::product_grants(*port));
#ifdef LUMO_TEST_BUILD
      start_test_burst(executor, *shell_ptr);
#endif
      return {};
    } catch (const std::exception& e) {
      // A started backend must not outlive the failed start.
      backend_child.take_and_kill();
      return fail(std::string("error encountered during setup hook: ") + e.what());
    }
  };

  // 7. Build.
  if (auto valid = updater::validate_settings(config.updater); !valid)
    fatal("error while building the Orkano Lumo application: " + valid.error());
  auto built = platform::create_web_shell(std::move(settings));
  if (!built) fatal("error while building the Orkano Lumo application: " + built.error());
  platform::WebShell& shell = **built;
  shell_ptr = &shell;
  updates.emplace(shell, backend_child, config.updater, std::move(update_env));
  const auto menu_host = platform::create_menu_host();
  const auto tray_host = platform::create_tray_host();
  ServiceHooks hooks;
  hooks.native_window = [&shell](const std::string& label) { return shell.native_window(label); };
  hooks.window_labels = [&shell] {
    std::vector<std::string> labels;
    if (auto list = shell.window_call("", "window.list", nlohmann::json::object()); list && list->is_array())
      for (const auto& l : *list)
        if (l.is_string()) labels.push_back(l.get<std::string>());
    return labels;
  };
  hooks.emit_to_document = [&shell](const DocumentKey& to, const std::string& event, std::string payload) {
    shell.emit_to_document(to.document, event, std::move(payload));
  };
  hooks.request_exit = [&shell] { shell.request_exit(); };
  hooks.app_name = config.product.name;
  hooks.app_version = config.product.version;
  services.emplace(std::move(hooks), *menu_host, *tray_host);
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
  updates->telemetry = [name = launch.program_name](const std::string& event, const backend::TelemetryFields& fields) {
    backend::track_telemetry(name, event, fields);
  };
#ifdef LUMO_TEST_BUILD
  start_download_on_available(executor, updates);
#endif

  // 8. Run, with the run-event handler.
  const auto on_run_event = [&](platform::RunEvent event) {
    if (event != platform::RunEvent::ExitRequested) return;
    try {
      backend_child.take_and_kill();
      page_calls.end_runs();  // the programs the pages started go with the shell
    } catch (...) {
      // A failed kill is dropped like any other.
    }
    if (instance.lock) instance.lock->release();  // a launch from now on starts afresh
  };
  looping = true;
  if (auto ran = shell.run(setup, on_run_event); !ran) fatal("Failed to setup app: " + ran.error());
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

int run_shell() {
  // What the steps let out ends the program with the message of the phase
  // it came from, never with an abort.
  bool looping = false;
  try {
    return assemble_and_run(looping);
  } catch (const std::exception& e) {
    fatal(std::string(looping ? "Failed to setup app: " : "error while building the Orkano Lumo application: ") +
          e.what());
  } catch (...) {
    fatal(looping ? "Failed to setup app: unknown error" : "error while building the Orkano Lumo application: unknown error");
  }
}

}  // namespace lumo::app
