// Restart to update with the real process replacement: a forked copy of this
// test program holds a stand-in backend and restarts; the program it becomes
// reports its process id and arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iterator>

#include "backend/backend_child.hpp"
#include "platform/base/single_instance.hpp"
#include "platform/base/system.hpp"
#include "support/flows_feed.hpp"
#include "support/journal.hpp"
#include "support/minisign_cli.hpp"
#include "support/paths.hpp"
#include "updater/install/restart.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::vector<std::string> kernel_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
    args.push_back(all.substr(start, nul - start));
  return args;
}

// What the restart does besides stopping the backend and replacing the
// process: its exit clean-up (with `on_cleanup` run there), and what a test
// notes after it.
struct Cleanup {
  std::function<void()> fn() {
    return [this] {
      note("cleanup");
      if (on_cleanup) on_cleanup();
    };
  }
  void note(const std::string& what) { order.push_back(what); }

  std::function<void()> on_cleanup;
  std::vector<std::string> order;
};

// The program a restart started: it reports before any test runs and ends.
const bool kReportedAsRestarted = [] {
  const char* report = std::getenv("FLOWS_RESTART_REPORT");
  if (!report) return false;
  json j{{"pid", ::getpid()}, {"args", kernel_arguments()}, {"at", monotonic_ns()}};
  lumo::test::write_file(report, j.dump());
  std::_Exit(0);
}();

// The program a restart started while its predecessor held the single-instance
// lock: it claims the lock as the shell's entry does, reports what it got, and
// if it holds the lock, waits for one "show yourself" request (or 10 s).
const bool kClaimedAsRestarted = [] {
  const char* report = std::getenv("FLOWS_RESTART_LOCK_REPORT");
  const char* id = std::getenv("FLOWS_RESTART_LOCK_ID");
  if (!report || !id) return false;
  auto claim = lumo::platform::claim_single_instance(id);
  const char* roles[] = {"first", "forwarded", "busy", "unguarded"};
  lumo::test::write_file(std::string(report) + ".tmp",
                         json{{"pid", ::getpid()}, {"role", roles[static_cast<int>(claim.role)]}}.dump());
  std::filesystem::rename(std::string(report) + ".tmp", report);
  if (!claim.lock) std::_Exit(3);
  std::atomic<bool> shown = false;
  claim.lock->serve([&](const std::string&) { shown = true; });
  for (int i = 0; i < 1000 && !shown; ++i) std::this_thread::sleep_for(10ms);
  claim.lock->release();
  std::_Exit(shown ? 0 : 4);
}();

TEST(RestartToUpdate, TheRestartedProgramTakesTheSingleInstanceLockOver) {
  const auto dir = lumo::test::fresh_dir("flows-restart-lock");
  const auto report = dir / "claim.json";
  const std::string id = "ai.orkano.lumo.restart-" + lumo::platform::random_alnum(6);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved_runtime = runtime ? std::optional<std::string>(runtime) : std::nullopt;
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const auto exe = lumo::platform::own_executable();
  ASSERT_TRUE(exe.ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = lumo::platform::claim_single_instance(id);
    if (claim.role != lumo::platform::InstanceClaim::Role::First) ::_exit(98);
    claim.lock->serve([](const std::string&) {});
    ::setenv("FLOWS_RESTART_LOCK_REPORT", report.c_str(), 1);
    ::setenv("FLOWS_RESTART_LOCK_ID", id.c_str(), 1);
    std::vector<std::string> store{exe->string(), "--gtest_filter=None"};
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    lumo::platform::set_own_arguments(static_cast<int>(argv.size()), argv.data());
    lumo::backend::BackendChild backend;
    Cleanup cleanup;
    lumo::updater::RestartOptions options;
    options.settle = 0ms;
    lumo::updater::restart_to_update(backend, cleanup.fn(), options);
    ::_exit(99);  // the restart did not replace the process
  }
  for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(report)) << "the restarted program never claimed";
  const auto r = json::parse(lumo::test::read_file(report));
  EXPECT_EQ(r["pid"], child);
  EXPECT_EQ(r["role"], "first") << "the restarted program took its predecessor for a running copy";
  // It holds the lock now: a launch is a second launch and shows it.
  auto launch = lumo::platform::claim_single_instance(id);
  EXPECT_EQ(launch.role, lumo::platform::InstanceClaim::Role::Forwarded);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no lock, 4: never asked to show itself, 98/99: the first copy";
}

TEST(RestartToUpdate, StopsTheBackendCleansUpAndStartsTheSameProgramAgain) {
  const auto dir = lumo::test::fresh_dir("flows-restart");
  const auto report = dir / "report.json";
  const auto cleanup = dir / "cleanup.json";
  const auto exe = lumo::platform::own_executable();
  ASSERT_TRUE(exe.ok());
  const std::vector<std::string> args{exe->string(), "--gtest_filter=None", "an argument with blanks", ""};
  ::setenv("FLOWS_RESTART_REPORT", report.c_str(), 1);
  const auto start = monotonic_ns();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      lumo::backend::BackendChild backend;
      auto stub = lumo::test::start_web_stub();
      const auto stub_pid = stub.child->pid();
      backend.store(std::move(stub.child));
      std::vector<std::string> store = args;
      std::vector<char*> argv;
      for (auto& a : store) argv.push_back(a.data());
      lumo::platform::set_own_arguments(static_cast<int>(argv.size()), argv.data());
      // The form the shell's page command uses: a clean-up, the default
      // settle time and the real process replacement.
      Cleanup recorded;
      recorded.on_cleanup = [&] {
        json j{{"at", monotonic_ns()},
               {"stub_pid", stub_pid},
               {"stub_alive", lumo::test::process_alive(stub_pid)},
               {"shell", recorded.order}};
        lumo::test::write_file(cleanup, j.dump());
      };
      lumo::updater::restart_to_update(backend, recorded.fn());
    } catch (...) {}
    ::_exit(99);  // the restart did not replace the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::unsetenv("FLOWS_RESTART_REPORT");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto c = json::parse(lumo::test::read_file(cleanup));
  const auto r = json::parse(lumo::test::read_file(report));
  EXPECT_FALSE(c["stub_alive"].get<bool>()) << "the backend is killed before the clean-up";
  EXPECT_EQ(c["shell"], json::array({"cleanup"})) << "the clean-up runs, once";
  EXPECT_FALSE(lumo::test::process_alive(c["stub_pid"].get<long>()));
  EXPECT_GE(c["at"].get<std::int64_t>() - start, 500'000'000) << "the settle wait comes before the restart";
  EXPECT_GE(r["at"].get<std::int64_t>(), c["at"].get<std::int64_t>());
  EXPECT_EQ(r["pid"], child) << "the same process carries on as the new program";
  EXPECT_EQ(r["args"], args);
}

TEST(RestartToUpdate, WithoutABackendStillWaitsAndEmitsNothing) {
  Cleanup cleanup;
  lumo::backend::BackendChild backend;
  lumo::updater::RestartOptions options;
  options.replace_process = [&] { cleanup.note("replace"); };
  const auto start = std::chrono::steady_clock::now();
  lumo::updater::restart_to_update(backend, cleanup.fn(), options);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(cleanup.order, (std::vector<std::string>{"cleanup", "replace"}))
      << "the clean-up, then the restart; no status";
}

}  // namespace
