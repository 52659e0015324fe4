// The setup and stop paths repeated many times in one process: every cycle
// frees and chooses a port, starts the stand-in backend, probes it, hands a
// headless window over, emits events and stops again. Afterwards no backend
// of the cycle may be alive, and the process's open descriptors and threads
// must come back to what they were once the first cycles have warmed up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "doubles/headless_shell.hpp"
#include "platform/base/executor.hpp"
#include "platform/base/net.hpp"
#include "platform/base/system.hpp"
#include "platform/shell/event_channel.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ports of this run's own: every cycle reclaims them.
const std::vector<std::uint16_t> kCyclePorts = lumo::test::free_ports(2);

constexpr int kCycles = 60;
constexpr int kWarmCycle = 10;  // counts are compared from here on
constexpr int kEvents = 300;  // per cycle, through the event channel

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
std::size_t open_fds() { return entries("/proc/self/fd") - 1; }  // the iterator's own
std::size_t threads() { return entries("/proc/self/task"); }

// Threads of a finished cycle end a moment after they have said so.
std::size_t settled_threads(std::size_t target) {
  std::size_t n = threads();
  for (const auto end = Clock::now() + 2s; n > target && Clock::now() < end; n = threads())
    std::this_thread::sleep_for(5ms);
  return n;
}

// A stand-in left listening on a candidate port, as a crashed earlier run would.
long start_stray(std::uint16_t port) {
  auto cmd = lumo::platform::Command::sidecar("orkano");
  if (!cmd) return -1;
  cmd->args(lumo::backend::web_arguments(port, lumo::platform::own_pid()));
  auto s = cmd->spawn();
  if (!s) return -1;
  std::thread([events = s->events] { lumo::backend::drain_output(*events); }).detach();
  for (const auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (lumo::platform::tcp_connect(port, 100ms)) break;
  return static_cast<long>(s->child->pid());
}

struct CycleResult {
  long backend_pid = -1;
  long stray_pid = -1;
  std::uint16_t port = 0;
  bool handed_over = false;
  int delivered = 0;
  bool exit_kill = false;
  bool tasks_finished = false;
};

CycleResult run_cycle(int index, const std::filesystem::path& journal) {
  CycleResult result;
  // Every third cycle first finds a stray backend on the first candidate.
  if (index % 3 == 0) result.stray_pid = start_stray(kCyclePorts[0]);

  lumo::platform::ShellSettings s;
  s.windows.push_back({});
  s.windows.back().label = "main";
  lumo::platform::HeadlessShell shell(s);
  lumo::platform::Executor executor;
  lumo::backend::BackendChild child;
  lumo::platform::EventChannel channel;

  // The page of view 1 listens on the origin it shows; deliveries are counted
  // on the loop thread, as the web shell flushes them.
  const std::string origin = "lumo://localhost";
  int delivered = 0;
  std::atomic<int> pushed{0};
  const auto flush = [&] {
    for (const auto& d : channel.take(1000, [](std::uint64_t) { return std::string("main"); })) {
      for (std::size_t at = 0; (at = d.batch.find("[\"updater:state\"", at)) != std::string::npos; ++at) ++delivered;
    }
  };

  std::atomic<std::uint16_t> chosen{0};
  result.exit_kill = index % 2 == 0;
  std::thread loop([&] {
    (void)shell.run(
        [&]() -> lumo::Result<void> {
          const auto page = channel.open(1, origin);
          if (auto r = channel.subscribe(1, origin, page.token, "updater:state", 7); !r) return r;
          lumo::backend::LaunchSettings settings;
          settings.candidate_ports = kCyclePorts;
          settings.reclaim_wait = result.stray_pid > 0 ? lumo::backend::kReclaimWait : 0ms;
          lumo::backend::SetupTasks tasks;
          tasks.readiness_probe = [&](std::uint16_t port, std::stop_token stop) {
            lumo::backend::ProbeTimings t;
            t.deadline = 10s;
            t.pause = 20ms;
            const auto hand_over = [&](const std::string& address) { return shell.navigate("main", address).ok(); };
            lumo::backend::run_readiness_probe(hand_over, port, t, stop);
          };
          tasks.update_check = [&](std::stop_token stop) {
            for (int i = 1; i <= kEvents && !stop.stop_requested(); ++i) {
              if (channel.push("updater:state", "{\"downloaded\":" + std::to_string(i) + "}")) shell.post(flush);
              ++pushed;
            }
            shell.emit("updater:state", "{\"state\":\"idle\"}");
          };
          auto port = lumo::backend::run_setup(child, executor, settings, tasks);
          if (!port) return lumo::fail(port.error());
          chosen = *port;
          return {};
        },
        [&](lumo::platform::RunEvent e) {
          if (e == lumo::platform::RunEvent::ExitRequested && result.exit_kill) child.take_and_kill();
        });
  });

  const auto start = lumo::test::wait_for_record(
      journal, [](const auto& r) { return r["kind"] == "start" && r["mode"] == "web"; }, 5s);
  if (!start.is_null()) result.backend_pid = start["pid"];
  for (const auto end = Clock::now() + 5s; chosen == 0 && Clock::now() < end;) std::this_thread::sleep_for(2ms);
  result.port = chosen;
  const auto url = lumo::backend::handover_url(result.port);
  for (const auto end = Clock::now() + 10s; !result.handed_over && Clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    for (const auto& [label, to] : shell.navigations()) result.handed_over = result.handed_over || to == url;
  }
  for (const auto end = Clock::now() + 5s; pushed < kEvents && Clock::now() < end;) std::this_thread::sleep_for(2ms);
  shell.post(flush);  // whatever is still queued

  shell.close_window("main");
  loop.join();
  if (!result.exit_kill) lumo::backend::stop_backend(child, 0ms);
  result.tasks_finished = executor.shutdown(2s);
  result.delivered = delivered;
  return result;
}

TEST(SupervisionCycles, RepeatedSetupAndStopLeaveNoBackendDescriptorOrThread) {
  const auto dir = lumo::test::fresh_dir("SupervisionCycles");
  const std::size_t fds_before = open_fds(), threads_before = threads();
  std::size_t threads_first = 0, fds_warm = 0, threads_warm = 0;
  std::size_t fds_max = 0, threads_max = 0;
  std::vector<long> pids;
  for (int i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    const auto journal = dir / ("journal-" + std::to_string(i) + ".jsonl");
    ::setenv("ORKANO_JOURNAL", journal.c_str(), 1);
    const auto r = run_cycle(i, journal);
    ::unsetenv("ORKANO_JOURNAL");

    ASSERT_GT(r.backend_pid, 0) << "the backend never started";
    // The first candidate is freed of the stray (checked below), but a
    // connection of an earlier cycle's backend may still hold it in TIME_WAIT,
    // which a bind test counts as taken: then the second one is right.
    EXPECT_TRUE(r.port == kCyclePorts[0] || r.port == kCyclePorts[1]) << r.port;
    EXPECT_TRUE(r.handed_over);
    ASSERT_TRUE(r.tasks_finished) << "executor tasks still running after the stop";
    EXPECT_EQ(r.delivered, kEvents);
    for (const long pid : {r.backend_pid, r.stray_pid}) {
      if (pid <= 0) continue;
      pids.push_back(pid);
      for (const auto end = Clock::now() + 2s; lumo::test::process_alive(pid) && Clock::now() < end;)
        std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(lumo::test::process_alive(pid)) << "backend " << pid << " outlived its cycle";
    }

    // A sanitizer's runtime may keep one thread of its own from the first
    // cycle on; what the first cycle leaves is the level later ones return to.
    const std::size_t t = settled_threads(i == 1 ? threads_before : threads_first);
    if (i == 1) threads_first = t;
    const std::size_t f = open_fds();
    if (i == kWarmCycle) {
      fds_warm = f;
      threads_warm = t;
    } else if (i > kWarmCycle) {
      fds_max = std::max(fds_max, f);
      threads_max = std::max(threads_max, t);
    }
  }
  RecordProperty("fds_at_warm_cycle", static_cast<int>(fds_warm));
  RecordProperty("threads_at_warm_cycle", static_cast<int>(threads_warm));
  std::printf(
      "descriptors: %zu before, %zu at cycle %d, at most %zu after; threads: %zu before, %zu at cycle %d, at most %zu "
      "after\n",
      fds_before, fds_warm, kWarmCycle, fds_max, threads_before, threads_warm, kWarmCycle, threads_max);
  EXPECT_LE(fds_max, fds_warm) << "open descriptors grew across cycles";
  EXPECT_LE(threads_max, threads_warm) << "threads grew across cycles";
  for (const long pid : pids) EXPECT_FALSE(lumo::test::process_alive(pid)) << pid;
}

}  // namespace
