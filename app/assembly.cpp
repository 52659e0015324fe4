#include "app/assembly.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "updater/flows/update_sink.hpp"
#include "updater/install/leftovers.hpp"
#include "updater/install/restart.hpp"

namespace lumo::app {
namespace {

// The one way a failure ends the run: the standard-error line, the log, and
// once the window exists, a box with the same text, so a person sees it.
[[noreturn]] void fatal(const std::string& message, const TestSeams& seams, bool window_exists) {
  platform::log_line(message);
  if (window_exists && seams.fatal_notice) seams.fatal_notice(shell_config().product.name, message);
  platform::close_run_log();
  std::exit(1);
}

// This run's log; without one the lines still reach standard error.
void open_log(const std::string& identifier) {
  auto folder = platform::log_folder(identifier);
  auto opened = folder ? platform::open_run_log(*folder, "orkano-lumo") : fail(folder.error());
  if (!opened) platform::log_note("no log file this run: " + opened.error());
}

// The application of one run, wired in one pass: each part is made whole, in
// the order of its members, from the parts made before it. The shell is built
// with handlers into the page calls and services made after it: it calls them
// only once it runs, when every part exists.
class Application {
 public:
  Application(const TestSeams& seams, platform::InstanceClaim& instance);
  // The lock's thread calls into the shell: it stops before the shell goes,
  // on every way out.
  ~Application() { release_instance(); }

  // The event loop; `looping` is set when the loop is asked to run.
  int run(bool& looping);

 private:
  // The backend ending by itself once the window shows its pages leaves the
  // user before the engine's error page for our address, with no way on: the
  // window tells them instead and offers the restart. Both halves are learned
  // on other threads and met here, in either order. Nothing is restarted by
  // itself: a backend that fails at once would restart in a loop. UI thread.
  struct EngineEnd {
    bool handed_over = false;
    std::optional<platform::ProcessEvent> ended;
    bool shown = false;
  };

  backend::LaunchSettings launch_settings() const;
  updater::RunningProgram running_program() const;
  platform::ShellSettings shell_settings();
  std::unique_ptr<platform::WebShell> build_shell();
  updater::UpdateContext update_context();
  ServiceEnvironment service_environment();
  OwnCommands own_commands();
  void serve_second_launches();
  void release_instance();
  void tell_engine_stopped();
  void setup_backend(std::stop_token stop);
  Result<void> setup();
  void on_run_event(platform::RunEvent event);

  const ShellConfig& config_ = shell_config();
  const TestSeams& seams_;
  platform::InstanceClaim& instance_;
  // The child-process service: programs beside the shell, drained by tasks
  // on the shared executor.
  platform::Executor executor_;
  backend::LaunchSettings launch_ = launch_settings();
  backend::BackendChild backend_child_;
  // The window's own pages, where its top document may go and from which the
  // user may open addresses outside it: the shell's, and the backend's once
  // its port is chosen (the grants' origins). UI thread.
  std::vector<std::string> backend_origins_;
  std::stop_source setup_stop_;
  std::optional<std::string> setup_error_;  // UI thread
  EngineEnd engine_end_;
  std::unique_ptr<platform::WebShell> shell_ = build_shell();
  // The updater service: nothing set in code, everything from the configuration.
  updater::UpdateContext updates_ = update_context();
  const std::unique_ptr<platform::MenuHost> menu_host_ = platform::create_menu_host();
  const std::unique_ptr<platform::TrayHost> tray_host_ = platform::create_tray_host();
  // The menu, tray and image services; their resources go with their document.
  std::unique_ptr<PageServices> services_ =
      std::make_unique<PageServices>(service_environment(), *menu_host_, *tray_host_);
  // The page commands, dispatched with the services behind the grants.
  PageCalls page_calls_{*shell_,
                        executor_,
                        {config_.product.name, config_.product.version, config_.product.identifier,
                         std::string(updater::feed_name(config_.package_kind)), launch_.program_name},
                        own_commands(),
                        services_.get()};
};

Application::Application(const TestSeams& seams, platform::InstanceClaim& instance)
    : seams_(seams), instance_(instance) {
  try {
    serve_second_launches();
    if (seams_.updates_ready) seams_.updates_ready(executor_, updates_);
  } catch (...) {
    release_instance();  // the destructor does not run for a throwing constructor
    throw;
  }
}

backend::LaunchSettings Application::launch_settings() const {
  backend::LaunchSettings launch;
  launch.program_name = program_name(config_.bundle.backend_program);
  launch.candidate_ports = seams_.candidate_ports.empty() ? config_.candidate_ports : seams_.candidate_ports;
  return launch;
}

updater::RunningProgram Application::running_program() const {
  updater::RunningProgram program;
  program.product_name = config_.product.name;
  program.current_version = config_.product.version;
  program.package_kind = config_.package_kind;
  program.args = platform::own_arguments();
  program.executable = platform::own_executable();
  return program;
}

// The builder's settings: the one window, the asset origin, and the handlers
// into the parts made after the shell.
platform::ShellSettings Application::shell_settings() {
  platform::ShellSettings settings;
  settings.identifier = config_.product.identifier;
  settings.windows = {config_.window};
  settings.assets = splash_assets();
  settings.on_document_gone = [this](std::uint64_t document) {
    if (services_) services_->document_gone(document);
  };
  settings.bridge_script = std::string(frontend::bridge_script());
  settings.page_rules.granted = [this, label = config_.window.label](const std::string& window,
                                                                     const std::string& address) {
    if (window != label) return false;
    if (frontend::is_local_origin(address)) return true;
    for (const auto& pattern : backend_origins_)
      if (frontend::origin_matches(pattern, address)) return true;
    return false;
  };
  settings.page_rules.openable = [](const std::string& address) { return frontend::open_allowed(address); };
  settings.on_call = [this](platform::IncomingCall call, platform::Reply reply) {
    page_calls_.handle(std::move(call), std::move(reply));
  };
  // Who may call what, decided before the shell reads a byte of a call's body.
  settings.gate_call = [this](const std::string& window, const std::string& origin, const std::string& command) {
    return page_calls_.gate(window, origin, command);
  };
  return settings;
}

std::unique_ptr<platform::WebShell> Application::build_shell() {
  if (auto valid = updater::validate_settings(config_.updater); !valid)
    fatal("error while building the Orkano Lumo application: " + valid.error(), seams_, false);
  auto built =
      seams_.create_shell ? seams_.create_shell(shell_settings()) : platform::create_web_shell(shell_settings());
  if (!built) fatal("error while building the Orkano Lumo application: " + built.error(), seams_, false);
  return std::move(*built);
}

updater::UpdateContext Application::update_context() {
  updater::UpdateSink sink;
  sink.emit = [&shell = *shell_](const std::string& event, std::string payload) {
    shell.emit(event, std::move(payload));
  };
  sink.stop_backend = [&backend_child = backend_child_] { backend::stop_backend(backend_child, backend::kStopSettle); };
  sink.before_exit = [&shell = *shell_] {
    shell.drain_and_close();
    platform::release_instance_locks();  // the installer starts the new version
  };
  updater::UpdateContext updates(std::move(sink), config_.updater, running_program());
  // The window went with the exit clean-up: the program starts again.
  updates.come_back = [] { platform::restart_process(); };
  updates.telemetry = [name = launch_.program_name](const std::string& event, const backend::TelemetryFields& fields) {
    backend::track_telemetry(name, event, fields);
  };
  return updates;
}

ServiceEnvironment Application::service_environment() {
  platform::WebShell& shell = *shell_;
  ServiceEnvironment env;
  env.native_window = [&shell](const std::string& label) { return shell.native_window(label); };
  env.window_labels = [&shell] { return shell.window_labels(); };
  env.emit_to_document = [&shell](const DocumentKey& to, const std::string& event, std::string payload) {
    shell.emit_to_document(to.document, event, std::move(payload));
  };
  env.request_exit = [&shell] { shell.request_exit(); };
  env.take_user_input = [&shell](const std::string& label) { return shell.take_user_input(label); };
  env.app_name = config_.product.name;
  env.app_version = config_.product.version;
  env.run_off_ui = [this](std::function<void()> work) {
    return static_cast<bool>(executor_.spawn([work = std::move(work)](std::stop_token) { work(); }));
  };
  env.post_to_ui = [&shell](std::function<void()> fn) { shell.post(std::move(fn)); };
  return env;
}

OwnCommands Application::own_commands() {
  OwnCommands commands;
  commands.start_update_download = [this] { return updater::start_update_download(updates_); };
  commands.restart_to_update = [this] {
    updater::restart_to_update(backend_child_, [&shell = *shell_] { shell.drain_and_close(); });
  };
  return commands;
}

// One copy per user session: a second launch asks this one to show its window.
void Application::serve_second_launches() {
  if (instance_.lock)
    instance_.lock->serve([&shell = *shell_, label = config_.window.label](const std::string& token) {
      shell.post([&shell, label, token] { (void)shell.bring_forward(label, token); });
    });
}

void Application::release_instance() {
  if (instance_.lock) instance_.lock->release();
}

void Application::tell_engine_stopped() {
  if (!engine_end_.handed_over || !engine_end_.ended || engine_end_.shown) return;
  // Taken out meanwhile: the shell stops it (an exit, an update, a restart).
  if (setup_stop_.stop_requested() || !backend_child_.holds()) return;
  engine_end_.shown = true;
  const auto& end = *engine_end_.ended;
  platform::log_note("the backend program ended by itself (" +
                     (end.signal ? "signal " + std::to_string(*end.signal)
                      : end.code ? "exit code " + std::to_string(*end.code)
                                 : std::string("no exit code")) +
                     "); the window says so and offers a restart");
  (void)shell_->navigate(config_.window.label, std::string(frontend::kAssetOrigin) + "/" + kEngineStoppedPage);
}

// The setup step's work, run once the window exists. Its effects keep their
// order (reclamation, the backend on the chosen port, then its tasks), but
// they run on a task of their own, not on the UI thread: the reclamation
// alone blocks for its fixed wait, and the window would neither paint its
// splash nor animate it meanwhile. A failure there ends the run as one
// returned by the setup would ("Failed to setup app:"); an exit requested
// meanwhile stops it and leaves no backend running.
void Application::setup_backend(std::stop_token stop) {
  backend::SetupTasks tasks;
  // On this thread, before the probe can hand the window over: the grants
  // follow the port, and the UI thread takes them first.
  tasks.backend_started = [this](std::uint16_t port) {
    shell_->post([this, port] {
      auto grants = frontend::product_grants(port);
      backend_origins_ = grants.remote_origins;
      page_calls_.set_grants(std::move(grants));
    });
  };
  tasks.readiness_probe = [this](std::uint16_t port, std::stop_token stop) {
    const auto hand_over = [this](const std::string& address) {
      const std::string& window = config_.window.label;
      return shell_->has_window(window) && shell_->navigate(window, address).ok();
    };
    if (!backend::run_readiness_probe(hand_over, port, {}, stop)) return;
    // After the hand-over's own load, so a notice comes after it.
    shell_->post([this] {
      engine_end_.handed_over = true;
      tell_engine_stopped();
    });
  };
  tasks.backend_ended = [this](const platform::ProcessEvent& end) {
    shell_->post([this, end] {
      engine_end_.ended = end;
      tell_engine_stopped();
    });
  };
  tasks.update_check = [this](std::stop_token stop) { updater::run_background_update_check(stop, updates_); };
  std::string error;
  try {
    auto port = backend::run_setup(backend_child_, executor_, launch_, tasks, stop);
    if (port) {
      shell_->post([this] {
        if (seams_.setup_done) seams_.setup_done(executor_, *shell_);
      });
      return;
    }
    error = port.error();
  } catch (const std::exception& e) {
    // A started backend must not outlive the failed start.
    backend_child_.take_and_kill();
    error = e.what();
  }
  if (stop.stop_requested()) return;  // the shell is ending anyway
  shell_->post([this, error] {
    if (!setup_error_) setup_error_ = "error encountered during setup hook: " + error;
    shell_->request_exit();
  });
}

Result<void> Application::setup() {
  // Installer folders of earlier updates go on a task of their own, not
  // holding up the backend's start. Not earlier, because only here is
  // this the one copy of the shell (a second launch never gets this far),
  // so no other copy can be writing such a folder.
  if (auto started = executor_.spawn([name = config_.product.name](std::stop_token stop) {
        updater::remove_leftover_installer_folders(platform::temp_dir(), name, stop);
      });
      !started)
    platform::log_note("could not start removing leftover update folders: " + started.error());
  auto started = executor_.spawn([this](std::stop_token stop) {
    // The executor's stop (the shell's end) stops the setup too.
    std::stop_callback forward(stop, [this] { setup_stop_.request_stop(); });
    setup_backend(setup_stop_.get_token());
  });
  if (!started) return fail("error encountered during setup hook: " + started.error());
  return {};
}

void Application::on_run_event(platform::RunEvent event) {
  if (event != platform::RunEvent::ExitRequested) return;
  if (seams_.exit_requested) seams_.exit_requested(*shell_);
  // First the stop, then the kill: a setup still under way then either
  // starts no backend or kills the one it just started.
  setup_stop_.request_stop();
  try {
    backend_child_.take_and_kill();
    page_calls_.end_runs();  // the programs the pages started go with the shell
  } catch (...) {
    // A failed kill is dropped like any other.
  }
  release_instance();  // a launch from now on starts afresh
}

int Application::run(bool& looping) {
  looping = true;
  // A failed window has been told of by the shell itself (the runtime's
  // dialog on Windows); a failed setup step ends a run whose window is up.
  auto ran = shell_->run([this] { return setup(); }, [this](platform::RunEvent event) { on_run_event(event); });
  if (ran && setup_error_) ran = fail(*setup_error_);
  if (!ran) fatal("Failed to setup app: " + ran.error(), seams_, !ran.error().starts_with("window: "));
  page_calls_.set_services(nullptr);
  services_.reset();  // tray icons and menus go before their hosts
  release_instance();  // the tasks' shutdown below may take a while

  // Tasks blocked in a transfer or a wait are not waited for: the process ends.
  if (!executor_.shutdown(std::chrono::milliseconds(300))) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

// The assembly and the event loop; `looping` is set when the loop is asked to run.
int assemble_and_run(const TestSeams& seams, bool& looping) {
  const ShellConfig& config = shell_config();

  // One copy per user session: a second launch asks the running copy to
  // show window "main" and ends here, before anything is built and long
  // before the setup step would reclaim the ports (and kill the running
  // copy's backend with them).
  platform::InstanceClaim instance = platform::claim_single_instance(config.product.identifier);
  if (instance.role == platform::InstanceClaim::Role::Forwarded || instance.role == platform::InstanceClaim::Role::Busy)
    return 0;
  // Only the one copy writes the log: a second launch would rotate it away.
  open_log(config.product.identifier);

  Application application(seams, instance);
  return application.run(looping);
}

}  // namespace

int run_shell(const TestSeams& seams) {
  // What the steps let out ends the program with the message of the phase
  // it came from, never with an abort.
  bool looping = false;
  try {
    return assemble_and_run(seams, looping);
  } catch (const std::exception& e) {
    fatal(std::string(looping ? "Failed to setup app: " : "error while building the Orkano Lumo application: ") +
              e.what(),
          seams, looping);
  } catch (...) {
    fatal(looping ? "Failed to setup app: unknown error"
                  : "error while building the Orkano Lumo application: unknown error",
          seams, looping);
  }
}

}  // namespace lumo::app
