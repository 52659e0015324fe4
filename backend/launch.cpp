#include "backend/launch.hpp"

#include "platform/base/system.hpp"

namespace lumo::backend {

std::vector<std::string> web_arguments(std::uint16_t port, std::uint32_t parent_pid) {
  return {"__web",
          "--port",
          std::to_string(port),
          "--no-open",
          "--dangerously-omit-auth",
          "--parent-pid",
          std::to_string(parent_pid)};
}

std::optional<platform::ProcessEvent> drain_output(platform::ProcessEvents& events) {
  while (auto event = events.next()) {
    if (event->kind == platform::ProcessEvent::Kind::Terminated) return event;
  }
  return std::nullopt;
}

Result<std::uint16_t> run_setup(BackendChild& backend, platform::Executor& executor, const LaunchSettings& settings,
                                const SetupTasks& tasks, std::stop_token stop) {
  PortSystem system;
  system.sleep = [&stop](std::chrono::milliseconds d) { (void)platform::sleep_for(stop, d); };
  const std::uint16_t port = reclaim_and_choose(settings.candidate_ports, settings.reclaim_wait, system);
  const std::uint32_t pid = platform::own_pid();
  if (stop.stop_requested()) return fail(kSetupStopped);

  auto command = platform::Command::sidecar(settings.program_name);
  if (!command) return fail(command.error());
  command->args(web_arguments(port, pid)).env(kCompactionVariable, kCompactionTarget);

  auto started = command->spawn();
  if (!started) return fail(started.error());
  backend.store(std::move(started->child));
  // An exit that came while the backend started found nothing to kill: it
  // asked for the stop first, so the kill is made here.
  if (stop.stop_requested()) {
    backend.take_and_kill();
    return fail(kSetupStopped);
  }
  if (tasks.backend_started) tasks.backend_started(port);

  // A task that cannot start leaves a backend nobody watches: it is killed
  // and the setup step fails.
  const auto start = [&](std::function<void(std::stop_token)> task) -> Result<void> {
    auto spawned = executor.spawn(std::move(task));
    if (!spawned) backend.take_and_kill();
    return spawned;
  };
  // The drain is the one place that learns of the backend's end, as it
  // happens: whether the shell still held it tells an end of its own from a
  // stop the shell made.
  if (auto r = start([events = std::move(started->events), &backend, ended = tasks.backend_ended](std::stop_token) {
        const auto end = drain_output(*events);
        if (end && ended && backend.holds()) ended(*end);
      });
      !r)
    return fail(r.error());
  if (tasks.readiness_probe)
    if (auto r = start([probe = tasks.readiness_probe, port](std::stop_token stop) { probe(port, stop); }); !r)
      return fail(r.error());
  if (tasks.update_check)
    if (auto r = start(tasks.update_check); !r) return fail(r.error());
  return port;
}

}  // namespace lumo::backend
