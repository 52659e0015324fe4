#pragma once
// The setup step: free and choose the port, start the backend in web mode,
// hold it in BackendChild, start the drain and the tasks the assembly hands in.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/backend_child.hpp"
#include "backend/ports.hpp"
#include "platform/base/executor.hpp"
#include "platform/base/process.hpp"
#include "common/result.hpp"

namespace lumo::backend {

inline constexpr char kCompactionVariable[] = "ORKANO_COMPACTION_TARGET_SIZE";
inline constexpr char kCompactionTarget[] = "180000";

struct LaunchSettings {
  std::string program_name = "orkano";
  std::vector<std::uint16_t> candidate_ports{kCandidatePorts.begin(), kCandidatePorts.end()};
  std::chrono::milliseconds reclaim_wait = kReclaimWait;
};

// Tasks started once the backend runs, given the chosen port.
struct SetupTasks {
  // Called once the backend runs and is held, before any task starts (the
  // page grants follow the port, and must be in place before the hand-over).
  std::function<void(std::uint16_t port)> backend_started;
  std::function<void(std::uint16_t port, std::stop_token)> readiness_probe;
  std::function<void(std::stop_token)> update_check;
  // Called once, on the drain's thread, when the backend ended by itself:
  // its termination arrived while BackendChild still held it. A backend the
  // shell took out to stop (an exit, an update, a restart) is not reported.
  std::function<void(const platform::ProcessEvent& ended)> backend_ended;
};

// What run_setup returns when `stop` was asked for before it finished: no
// backend is left running and no task was started.
inline constexpr char kSetupStopped[] = "the shell ended during setup";

// The seven web-mode arguments.
std::vector<std::string> web_arguments(std::uint16_t port, std::uint32_t parent_pid);

// Discards every event of the stream until the program has ended; returns its
// termination, or nullopt when the stream ended without one.
std::optional<platform::ProcessEvent> drain_output(platform::ProcessEvents& events);

// Returns the chosen port, or the error of preparing or starting the backend
// (then nothing is stored and no task is started), or of starting one of the
// tasks (then the backend is taken out and killed again). Blocks for the port
// reclamation: it runs on a task of its own, so the window paints meanwhile.
// `stop` (the window closed, the shell ends) cuts the reclamation's wait
// short and keeps the backend from running: if it is asked for before the
// backend is held, nothing is started; after, the backend is killed again,
// so an exit that found BackendChild still empty leaves nothing behind.
Result<std::uint16_t> run_setup(BackendChild& backend, platform::Executor& executor, const LaunchSettings& settings,
                                const SetupTasks& tasks, std::stop_token stop = {});

}  // namespace lumo::backend
