// The backend supervisor against real processes, sockets and the stand-in backend.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <new>
#include <stdexcept>
#include <thread>

#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "backend/telemetry.hpp"
#include "doubles/headless_shell.hpp"
#include "platform/base/net.hpp"
#include "platform/base/system.hpp"
#include "platform/base/thread.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/timing.hpp"

namespace {

using namespace std::chrono_literals;
using lumo::platform::Command;
using Clock = std::chrono::steady_clock;

// Ports of this run's own: reclamation here kills what listens on them.
const std::vector<std::uint16_t> kTestPorts = lumo::test::free_ports(5);

class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A stand-in killed by another test leaves its port in TIME_WAIT for a
    // minute; that must not keep this listener off it.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

// Running (not zombie) children of this process whose command name is `name`.
std::vector<long> live_children(const std::string& name) {
  std::vector<long> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.size() < close + 4) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (line.substr(open + 1, close - open - 1) == name && ppid == ::getpid() && state != 'Z' && state != 'X')
      out.push_back(std::stol(pid));
  }
  return out;
}

class Supervision : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lumo::test::fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    journal_ = dir_ / "journal.jsonl";
    ::setenv("ORKANO_JOURNAL", journal_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ORKANO_JOURNAL"); }

  lumo::platform::Spawned start_stub(std::uint16_t port) {
    auto cmd = Command::sidecar("orkano");
    EXPECT_TRUE(cmd.ok());
    cmd->args(lumo::backend::web_arguments(port, lumo::platform::own_pid()));
    auto s = cmd->spawn();
    EXPECT_TRUE(s.ok()) << (s ? "" : s.error());
    const auto end = Clock::now() + 5s;
    while (!lumo::platform::tcp_connect(port, 100ms) && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return std::move(s.value());
  }

  std::filesystem::path dir_, journal_;
};

TEST_F(Supervision, ReclaimKillsListenersOnCandidatesAndChoosesTheFirst) {
  auto first = start_stub(kTestPorts[0]);
  auto third = start_stub(kTestPorts[2]);
  const auto port = lumo::backend::reclaim_and_choose(kTestPorts);
  EXPECT_EQ(port, kTestPorts[0]);
  for (auto* s : {&first, &third}) {
    std::optional<lumo::platform::ProcessEvent> last;
    while (auto e = s->events->next()) last = e;
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->signal, SIGKILL);
  }
}

TEST_F(Supervision, ListenersThatSurviveMoveTheChoiceOn) {
  // The test process holds the ports itself and refuses to be killed.
  lumo::backend::PortSystem system;
  std::vector<std::string> kills;
  system.kill = [&](const std::string& pid) { kills.push_back(pid); };
  const auto self = std::to_string(lumo::platform::own_pid());

  Listener hold0(kTestPorts[0]);
  ASSERT_TRUE(hold0.ok());
  EXPECT_EQ(lumo::backend::reclaim_and_choose(kTestPorts, 10ms, system), kTestPorts[1]);
  EXPECT_EQ(kills, std::vector<std::string>{self});

  std::vector<std::unique_ptr<Listener>> rest;
  for (std::size_t i = 1; i < kTestPorts.size(); ++i) rest.push_back(std::make_unique<Listener>(kTestPorts[i]));
  const auto assigned = lumo::backend::reclaim_and_choose(kTestPorts, 10ms, system);
  EXPECT_NE(assigned, 0);
  EXPECT_EQ(std::find(kTestPorts.begin(), kTestPorts.end(), assigned), kTestPorts.end());
}

TEST_F(Supervision, SetupStartsTheBackendWithItsCommandLineAndEnvironment) {
  ::setenv("ORKANO_COMPACTION_TARGET_SIZE", "1", 1);  // inherited value must not reach it
  lumo::backend::BackendChild child;
  lumo::platform::Executor executor;
  lumo::backend::LaunchSettings settings;
  settings.candidate_ports = kTestPorts;
  settings.reclaim_wait = 0ms;
  std::atomic<int> probed_port{-1};
  std::atomic<bool> checked{false};
  lumo::backend::SetupTasks tasks;
  tasks.readiness_probe = [&](std::uint16_t port, std::stop_token) { probed_port = port; };
  tasks.update_check = [&](std::stop_token) { checked = true; };

  auto port = lumo::backend::run_setup(child, executor, settings, tasks);
  ::unsetenv("ORKANO_COMPACTION_TARGET_SIZE");
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_TRUE(child.holds());

  const auto start = lumo::test::wait_for_record(
      journal_, [](const auto& r) { return r["kind"] == "start" && r["mode"] == "web"; }, 30s);
  ASSERT_FALSE(start.is_null());
  const std::vector<std::string> argv = start["argv"];
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"__web", "--port", std::to_string(*port), "--no-open", "--dangerously-omit-auth",
                                      "--parent-pid", std::to_string(::getpid())}));
  EXPECT_EQ(start["compaction_target_size"], "180000");
  for (int i = 0; i < 100 && (probed_port < 0 || !checked); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probed_port, *port);
  EXPECT_TRUE(checked);

  const long pid = start["pid"];
  EXPECT_TRUE(child.take_and_kill());
  EXPECT_FALSE(child.take_and_kill());  // the second stop finds nothing
  for (int i = 0; i < 100 && lumo::test::process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lumo::test::process_alive(pid));
}

// The drain reports a backend that ended by itself, once and with how it
// ended; a backend the shell stopped (the exit's kill, the stop before an
// update or a restart) is not reported, even though it ends the same way.
TEST_F(Supervision, OnlyABackendThatEndedByItselfIsReported) {
  struct Case {
    const char* what;
    std::function<void(lumo::backend::BackendChild&, long pid)> end;
    bool reported;
  };
  const Case cases[] = {
      {"killed from outside", [](lumo::backend::BackendChild&, long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); },
       true},
      {"the exit's kill", [](lumo::backend::BackendChild& c, long) { c.take_and_kill(); }, false},
      {"stopped for an update or a restart",
       [](lumo::backend::BackendChild& c, long) { lumo::backend::stop_backend(c, 0ms); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(journal_);
    lumo::backend::BackendChild child;
    lumo::platform::Executor executor;
    lumo::backend::LaunchSettings settings;
    settings.candidate_ports = kTestPorts;
    settings.reclaim_wait = 0ms;
    std::mutex mutex;
    std::vector<lumo::platform::ProcessEvent> ends;
    lumo::backend::SetupTasks tasks;
    tasks.backend_ended = [&](const lumo::platform::ProcessEvent& e) {
      std::lock_guard lock(mutex);
      ends.push_back(e);
    };
    auto port = lumo::backend::run_setup(child, executor, settings, tasks);
    ASSERT_TRUE(port.ok()) << port.error();
    const auto start = lumo::test::wait_for_record(
        journal_, [](const auto& r) { return r["kind"] == "start" && r["mode"] == "web"; }, 30s);
    ASSERT_FALSE(start.is_null());
    const long pid = start["pid"];
    c.end(child, pid);
    for (int i = 0; i < 250 && lumo::test::process_alive(pid); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(lumo::test::process_alive(pid));
    // The drain has seen the end once the executor has nothing running.
    ASSERT_TRUE(executor.shutdown(10s));
    std::lock_guard lock(mutex);
    if (!c.reported) {
      EXPECT_TRUE(ends.empty());
      continue;
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].kind, lumo::platform::ProcessEvent::Kind::Terminated);
    EXPECT_EQ(ends[0].signal, SIGKILL);
    EXPECT_TRUE(child.holds()) << "the end of its own must not empty BackendChild: the exit still kills through it";
  }
}

TEST_F(Supervision, MissingBackendProgramFailsSetupAndStartsNoTask) {
  lumo::backend::BackendChild child;
  lumo::platform::Executor executor;
  lumo::backend::LaunchSettings settings;
  settings.program_name = "no-such-backend";
  settings.candidate_ports = kTestPorts;
  settings.reclaim_wait = 0ms;
  bool started = false;
  lumo::backend::SetupTasks tasks;
  tasks.readiness_probe = [&](std::uint16_t, std::stop_token) { started = true; };
  tasks.update_check = [&](std::stop_token) { started = true; };
  auto r = lumo::backend::run_setup(child, executor, settings, tasks);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("no-such-backend"), std::string::npos) << r.error();
  EXPECT_FALSE(child.holds());
  EXPECT_EQ(executor.running(), 0u);
  EXPECT_FALSE(started);
}

// The setup runs off the UI thread, so the exit can come while it runs. A
// stop during the reclamation's wait ends the wait and starts nothing; a stop
// at any later moment leaves either a backend held (for the exit's kill) or
// none running at all.
TEST_F(Supervision, StopDuringSetupLeavesNoBackendUnheld) {
  {
    SCOPED_TRACE("stop during the reclamation's wait");
    lumo::backend::BackendChild child;
    lumo::platform::Executor executor;
    lumo::backend::LaunchSettings settings;
    settings.candidate_ports = kTestPorts;
    settings.reclaim_wait = 20s;
    std::atomic<bool> started{false};
    lumo::backend::SetupTasks tasks;
    tasks.backend_started = [&](std::uint16_t) { started = true; };
    tasks.readiness_probe = [&](std::uint16_t, std::stop_token) { started = true; };
    tasks.update_check = [&](std::stop_token) { started = true; };
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto begin = Clock::now();
    auto r = lumo::backend::run_setup(child, executor, settings, tasks, stop.get_token());
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lumo::backend::kSetupStopped);
    EXPECT_LT(Clock::now() - begin, 10s) << "the wait was not cut short";
    EXPECT_FALSE(child.holds());
    EXPECT_FALSE(started);
    EXPECT_EQ(executor.running(), 0u);
    EXPECT_TRUE(live_children("orkano").empty());
  }
  // The stop lands anywhere from before the reclamation to after the tasks
  // started; the exit's own kill follows it, as the assembly does.
  const auto earlier = live_children("orkano");
  for (const std::chrono::microseconds delay : {0us, 200us, 1000us, 3000us, 6000us, 10000us, 20000us, 40000us}) {
    SCOPED_TRACE("stop after " + std::to_string(delay.count()) + " us");
    lumo::backend::BackendChild child;
    lumo::platform::Executor executor;
    lumo::backend::LaunchSettings settings;
    settings.candidate_ports = kTestPorts;
    settings.reclaim_wait = 0ms;
    std::atomic<int> announced{0};
    lumo::backend::SetupTasks tasks;
    tasks.backend_started = [&](std::uint16_t) { ++announced; };
    std::stop_source stop;
    lumo::Result<std::uint16_t> r = lumo::fail("not run");
    std::thread setup([&] { r = lumo::backend::run_setup(child, executor, settings, tasks, stop.get_token()); });
    std::this_thread::sleep_for(delay);
    stop.request_stop();
    child.take_and_kill();
    setup.join();
    EXPECT_FALSE(child.holds()) << "a backend was stored after the exit's kill";
    EXPECT_EQ(announced.load(), r.ok() ? 1 : 0);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), lumo::backend::kSetupStopped);
    }
    const auto here = [&] {
      auto now = live_children("orkano");
      std::erase_if(now, [&](long pid) { return std::find(earlier.begin(), earlier.end(), pid) != earlier.end(); });
      return now;
    };
    for (int i = 0; i < 250 && !here().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(here().empty()) << "a backend outlived the stopped setup";
    EXPECT_TRUE(executor.shutdown(5s));
  }
}

TEST_F(Supervision, ProbeHandsOverSoonAfterTheBackendListens) {
  std::vector<std::string> handed;
  const auto hand_over = [&](const std::string& address) {
    handed.push_back(address);
    return true;
  };

  const auto port = kTestPorts[3];
  Clock::time_point listening;
  std::unique_ptr<Listener> late;
  std::thread opener([&] {
    std::this_thread::sleep_for(3s);
    late = std::make_unique<Listener>(port);
    listening = Clock::now();
  });
  std::stop_source stop;
  EXPECT_TRUE(lumo::backend::run_readiness_probe(hand_over, port, {}, stop.get_token()));
  const auto handed_at = Clock::now();
  opener.join();
  ASSERT_TRUE(late->ok());
  EXPECT_EQ(handed, std::vector<std::string>{lumo::backend::handover_url(port)});
  const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(handed_at - listening);
  // One probe pause (200 ms) and a connection: the sanitizers slow the
  // program too much for a limit to mean anything there.
  if (!lumo::test::kSanitized) {
    EXPECT_LE(lag.count(), 200 + 100) << "handed over " << lag.count() << " ms after the port opened";
  }
}

// A window that is gone, or would not go, is no hand-over: the probe asks
// once and says so.
TEST_F(Supervision, ProbeReportsAHandOverThatDidNotHappen) {
  Listener listening(kTestPorts[3]);
  ASSERT_TRUE(listening.ok());
  int asked = 0;
  const auto refuse = [&](const std::string&) {
    ++asked;
    return false;
  };
  std::stop_source stop;
  EXPECT_FALSE(lumo::backend::run_readiness_probe(refuse, kTestPorts[3], {}, stop.get_token()));
  EXPECT_EQ(asked, 1);
}

TEST_F(Supervision, ProbeTimesOutWithOneLineAndNoNavigation) {
  std::vector<std::string> handed;
  const auto hand_over = [&](const std::string& address) {
    handed.push_back(address);
    return true;
  };
  lumo::backend::ProbeTimings t;
  t.deadline = 1s;
  ::testing::internal::CaptureStderr();
  const auto begin = Clock::now();
  EXPECT_FALSE(lumo::backend::run_readiness_probe(hand_over, kTestPorts[4], t, {}));
  const auto took = Clock::now() - begin;
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "orkano-lumo: sidecar readiness probe timed out on port " + std::to_string(kTestPorts[4]) + " after 1s\n");
  EXPECT_GE(took, 1s);
  if (!lumo::test::kSanitized) {
    EXPECT_LT(took, 1900ms) << "the deadline is tested in whole seconds";
  }
  EXPECT_TRUE(handed.empty());
}

TEST_F(Supervision, ExitRequestKillsTheBackendOnceAndStopAlwaysSettles) {
  auto stub = start_stub(kTestPorts[1]);
  const long pid = stub.child->pid();
  lumo::backend::BackendChild child;
  child.store(std::move(stub.child));

  lumo::platform::ShellSettings s;
  s.windows.push_back({});
  s.windows.back().label = "main";
  lumo::platform::HeadlessShell shell(s);
  int exit_requests = 0;
  int kills = 0;
  shell.close_window("main");
  (void)shell.run([] { return lumo::Result<void>(); },
                  [&](lumo::platform::RunEvent e) {
                    if (e != lumo::platform::RunEvent::ExitRequested) return;
                    ++exit_requests;
                    kills += child.take_and_kill();
                  });
  EXPECT_EQ(exit_requests, 1);
  EXPECT_EQ(kills, 1);
  std::optional<lumo::platform::ProcessEvent> last;
  while (auto e = stub.events->next()) last = e;
  EXPECT_EQ(last->signal, SIGKILL);
  EXPECT_FALSE(lumo::test::process_alive(pid));

  const auto begin = Clock::now();
  lumo::backend::stop_backend(child);  // nothing left to kill, still waits
  EXPECT_GE(Clock::now() - begin, 500ms);
}

TEST_F(Supervision, TelemetryReachesTheBackendAsExactArguments) {
  const lumo::backend::TelemetryFields fields{
      {"install_method", "binary"}, {"note", "two words"}, {"quote", "say \"hi\""}, {"eq", "a=b"}, {"empty", ""}};
  lumo::backend::track_telemetry("orkano", "update_check", fields);
  lumo::backend::track_telemetry("orkano", "lumo_update_failure", {});
  const auto rec = lumo::test::wait_for_record(
      journal_, [](const auto& r) { return r["kind"] == "start" && r["argv"].size() == 15; }, 30s);
  ASSERT_FALSE(rec.is_null());
  std::vector<std::string> argv = rec["argv"];
  argv.erase(argv.begin());
  EXPECT_EQ(argv, (std::vector<std::string>{"__telemetry-track", "update_check", "--surface", "lumo", "--prop",
                                            "install_method=binary", "--prop", "note=two words", "--prop",
                                            "quote=say \"hi\"", "--prop", "eq=a=b", "--prop", "empty="}));
  const auto bare = lumo::test::wait_for_record(
      journal_, [](const auto& r) { return r["kind"] == "start" && r["argv"].size() == 5; }, 30s);
  ASSERT_FALSE(bare.is_null());
  EXPECT_EQ(std::vector<std::string>(bare["argv"].begin() + 1, bare["argv"].end()),
            (std::vector<std::string>{"__telemetry-track", "lumo_update_failure", "--surface", "lumo"}));

  // A missing program: the call returns quietly.
  const auto begin = Clock::now();
  lumo::backend::track_telemetry("no-such-backend", "update_check", fields);
  if (!lumo::test::kSanitized) {
    EXPECT_LT(Clock::now() - begin, 200ms);
  }
}

// When no thread can be made for one of the setup step's tasks, the step
// fails with the system's text (the shell then ends with its fatal message)
// and the backend it started is killed, not left unwatched; tasks already
// started end with it.
TEST_F(Supervision, SetupFailsAndKillsTheBackendWhenATaskCannotStart) {
  // Thread starts in order: the backend's output reader, the drain, the probe, the check.
  for (unsigned refused : {1u, 2u, 3u}) {
    SCOPED_TRACE("thread refused after " + std::to_string(refused) + " started");
    const auto earlier = live_children("orkano");  // programs other tests left running
    const auto started_here = [&] {
      auto now = live_children("orkano");
      std::erase_if(now, [&](long pid) { return std::find(earlier.begin(), earlier.end(), pid) != earlier.end(); });
      return now;
    };
    lumo::backend::BackendChild child;
    lumo::platform::Executor executor;
    lumo::backend::LaunchSettings settings;
    settings.candidate_ports = kTestPorts;
    settings.reclaim_wait = 0ms;
    std::atomic<bool> probed{false}, checked{false};
    lumo::backend::SetupTasks tasks;
    tasks.readiness_probe = [&](std::uint16_t, std::stop_token) { probed = true; };
    tasks.update_check = [&](std::stop_token) { checked = true; };

    lumo::platform::refuse_thread_starts(1, refused);
    auto r = lumo::backend::run_setup(child, executor, settings, tasks);
    lumo::platform::refuse_thread_starts(0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("failed to start a thread: ")) << r.error();
    EXPECT_FALSE(child.holds());

    // The backend may be killed before it could write a line: it is found
    // as a child of this process.
    for (int i = 0; i < 250 && !started_here().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(started_here().empty()) << "the backend was left running";
    EXPECT_TRUE(executor.shutdown(5s)) << "a task is still running";
    EXPECT_FALSE(checked);
    if (refused < 3) {
      EXPECT_FALSE(probed);
    }
  }
}

// The relay drops a record when no thread can be made to read the telemetry
// run's output: no program is started, the call returns, the next record goes.
TEST_F(Supervision, TelemetryIsDroppedWhenNoThreadCanBeMade) {
  lumo::platform::refuse_thread_starts(1);
  lumo::backend::track_telemetry("orkano", "update_check", {{"outcome", "dropped"}});
  lumo::platform::refuse_thread_starts(0);
  lumo::backend::track_telemetry("orkano", "update_check", {{"outcome", "sent"}});
  const auto sent = lumo::test::wait_for_record(
      journal_, [](const auto& r) { return r["kind"] == "start" && r["argv"].size() == 7; }, 30s);
  ASSERT_FALSE(sent.is_null());
  EXPECT_EQ(sent["argv"][6], "outcome=sent");
  for (const auto& r : lumo::test::read_journal(journal_))
    if (r["kind"] == "start") {
      EXPECT_NE(r["argv"].back(), "outcome=dropped");
    }
}

// The executor: a task without a thread is refused with the system's text
// and not counted as running; a task that throws ends alone and the
// executor (and the process) carry on.
TEST_F(Supervision, ExecutorRefusesWhatItCannotStartAndSurvivesThrowingTasks) {
  lumo::platform::Executor executor;
  std::atomic<int> ran{0};
  lumo::platform::refuse_thread_starts(1);
  auto refused = executor.spawn([&](std::stop_token) { ++ran; });
  lumo::platform::refuse_thread_starts(0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("failed to start a thread: ")) << refused.error();
  EXPECT_EQ(executor.running(), 0u);

  ASSERT_TRUE(executor.spawn([](std::stop_token) { throw std::runtime_error("task fault"); }).ok());
  ASSERT_TRUE(executor.spawn([](std::stop_token) { throw std::bad_alloc(); }).ok());
  ASSERT_TRUE(executor.spawn([](std::stop_token) { throw 42; }).ok());
  ASSERT_TRUE(executor.spawn([&](std::stop_token) { ++ran; }).ok());
  EXPECT_TRUE(executor.shutdown(5s));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(executor.running(), 0u);
  EXPECT_FALSE(executor.spawn([&](std::stop_token) { ++ran; }).ok()) << "accepted after shutdown";
}

// A program whose output nobody could read is never started.
TEST_F(Supervision, SpawnWithoutAReaderStartsNothing) {
  const auto marker = dir_ / "ran";
  lumo::platform::refuse_thread_starts(1);
  auto s = Command("/bin/sh").args({"-c", "echo > '" + marker.string() + "'"}).spawn();
  lumo::platform::refuse_thread_starts(0);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("failed to start a thread: ")) << s.error();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  auto again = Command("/bin/sh").args({"-c", "echo > '" + marker.string() + "'"}).spawn();
  ASSERT_TRUE(again.ok()) << again.error();
  while (again->events->next()) {}
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
