// The shell's assembly on Windows without a web engine: in-process with the
// headless shell (setup, hand-over, exit kills the backend), and the real
// orkano-lumo.exe, with the test build's headless shell chosen, starting
// orkano.exe and ending it when asked to close.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "backend/backend_child.hpp"
#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "doubles/headless_shell.hpp"
#include "platform/base/executor.hpp"
#include "platform/base/process.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"
#include "support/ports.hpp"

namespace {

namespace wt = lumo::wintest;
using namespace std::chrono_literals;
using wt::fresh_temp;
using wt::journal;

// Returns the first matching record, or nullopt. An empty mode accepts any mode, and a record
// lacking a key is treated as having an empty string there. The journal is read anew on each call,
// so this can be polled while a backend is still starting.
std::optional<nlohmann::json> find_record(const std::filesystem::path& file, const std::string& kind,
                                          const std::string& mode = "") {
  for (auto& rec : journal(file))
    if (rec.value("kind", "") == kind && (mode.empty() || rec.value("mode", "") == mode)) return rec;
  return std::nullopt;
}

TEST(HeadlessAssembly, SetupStartsTheBackendHandsOverAndExitKillsIt) {
  const auto dir = fresh_temp("lumo-assembly");
  // Passed through this process's own environment, since the backend is started from here; the
  // variable is removed after the run so that later tests do not inherit it.
  const auto journal_file = dir / "journal.jsonl";
  ::SetEnvironmentVariableW(L"ORKANO_JOURNAL", journal_file.wstring().c_str());

  lumo::platform::ShellSettings settings;
  settings.identifier = "ai.orkano.lumo";
  settings.windows = {{"main", "Orkano Lumo", "index.html"}};
  lumo::platform::HeadlessShell shell(settings);
  lumo::platform::Executor executor;
  lumo::backend::BackendChild backend_child;
  lumo::backend::LaunchSettings launch;
  launch.candidate_ports = lumo::test::free_ports(1);  // never the product's: reclamation kills there
  launch.reclaim_wait = 50ms;
  std::uint16_t chosen = 0;

  // Declared outside setup because the thread goes on waiting after setup has returned, and is
  // joined once the shell's run is over.
  std::thread closer;
  const auto setup = [&]() -> lumo::Result<void> {
    lumo::backend::SetupTasks tasks;
    tasks.readiness_probe = [&](std::uint16_t port, std::stop_token stop) {
      const auto hand_over = [&](const std::string& address) { return shell.navigate("main", address).ok(); };
      lumo::backend::run_readiness_probe(hand_over, port, {std::chrono::seconds(30)}, stop);
    };
    auto port = lumo::backend::run_setup(backend_child, executor, launch, tasks);
    if (!port) return lumo::fail(port.error());
    chosen = *port;
    // Like a user closing the window once the backend's page is shown.
    closer = std::thread([&] {
      // The second navigation is the hand-over to the backend. If it never comes, the window is
      // still closed after 60 seconds, so the run can end and the count check below fails instead
      // of the test hanging.
      wt::wait_until([&] { return shell.navigations().size() >= 2; }, 60s);
      shell.close_window("main");
    });
    return {};
  };
  std::vector<lumo::platform::RunEvent> events;
  const auto ran = shell.run(setup, [&](lumo::platform::RunEvent e) {
    events.push_back(e);
    if (e == lumo::platform::RunEvent::ExitRequested) backend_child.take_and_kill();
  });
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable would terminate the whole test program.
  closer.join();
  ::SetEnvironmentVariableW(L"ORKANO_JOURNAL", nullptr);
  ASSERT_TRUE(ran) << ran.error();

  const auto nav = shell.navigations();
  ASSERT_EQ(nav.size(), 2u);
  EXPECT_EQ(nav[1].first, "main");
  EXPECT_EQ(nav[1].second, "http://127.0.0.1:" + std::to_string(chosen) + "/lumo");
  EXPECT_FALSE(backend_child.holds());

  const auto start = find_record(journal_file, "start", "web");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at("parent_pid"), static_cast<long long>(::GetCurrentProcessId()));
  EXPECT_EQ(start->at("compaction_target_size"), "180000");
  const auto argv = start->at("argv");
  // The size is asserted first because the entries are then read by index; the port is the fourth,
  // as text.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[1], "__web");
  EXPECT_EQ(argv[3], std::to_string(chosen));
  const long long backend_pid = start->at("pid");
  // The process may linger briefly after the kill, so its end is polled for rather than checked
  // once.
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(backend_pid); }, 10s));
  // Wine's server closes a dead process's sockets a moment after the process is gone.
  EXPECT_TRUE(wt::wait_until([&] { return !lumo::platform::tcp_connect(chosen, 500ms); }, 10s))
      << "the backend's port still answers";
  executor.shutdown(1s);
}

// Runs the shell as a separate process, so the test can steer it only through environment
// variables and window messages, and observes it through the journal, the port and its process
// events.
TEST(HeadlessAssembly, ShellProgramStartsBackendBesideItAndEndsItWhenClosed) {
  const auto dir = fresh_temp("lumo-program");
  const auto journal_file = dir / "journal.jsonl";
  const auto shell_exe = wt::build_root() / L"orkano-lumo.exe";
  ASSERT_TRUE(std::filesystem::exists(shell_exe));

  const auto given = lumo::test::free_ports(1)[0];
  auto s = lumo::platform::Command(shell_exe)
               .env("LUMO_TEST_SHELL", "headless")
               .env("LUMO_TEST_PORTS", std::to_string(given))
               .env("ORKANO_JOURNAL", lumo::platform::windows::from_wide(journal_file.wstring()))
               .spawn();
  ASSERT_TRUE(s) << s.error();
  const auto shell_pid = s->child->pid();

  std::optional<nlohmann::json> start;
  // The lambda assigns to start on each try, so the record that ends the wait is the one examined
  // below.
  ASSERT_TRUE(wt::wait_until([&] { return (start = find_record(journal_file, "start", "web")).has_value(); }, 60s))
      << "the backend never started";
  EXPECT_EQ(start->at("parent_pid"), shell_pid);
  const auto argv = start->at("argv");
  ASSERT_EQ(argv.size(), 8u);
  const auto exe = lumo::platform::windows::to_wide(argv[0].get<std::string>());
  EXPECT_NE(exe.find(L"orkano"), std::wstring::npos);
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[3].get<std::string>()));
  EXPECT_EQ(port, given) << "the backend is not on the port the test gave";
  const long long backend_pid = start->at("pid");
  // Waits until the backend really answers, so that the close request meets a shell with a running
  // backend to end.
  EXPECT_TRUE(wt::wait_until([&] { return lumo::platform::tcp_connect(port, 500ms); }, 30s));

  // The windowless shell's hidden window takes the close request.
  bool ended = false;
  std::optional<lumo::platform::ProcessEvent> last;
  // The request is repeated each round, so one that arrives before there is a window to take it
  // does no harm. Fifty rounds of 200 ms allow about 10 seconds.
  for (int attempt = 0; attempt < 50 && !ended; ++attempt) {
    wt::close_windows_of(shell_pid);
    ended = wt::wait_until([&] { return !wt::process_alive(shell_pid); }, 200ms);
  }
  // Killed before the ASSERT below returns, so a failed run does not leave the shell behind.
  if (!ended) (void)s->child->kill();
  ASSERT_TRUE(ended) << "the shell did not end on WM_CLOSE";
  while (auto e = s->events->next()) last = e;
  // Reading the events to the end keeps only the final one, which must be the termination, with
  // code 0 for a normal close.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, lumo::platform::ProcessEvent::Kind::Terminated);
  EXPECT_EQ(last->code, 0);
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(backend_pid); }, 10s));
}

}  // namespace
