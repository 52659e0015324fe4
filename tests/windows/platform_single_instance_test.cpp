// The single-instance guard on Windows, under Wine: the named mutex in the
// session's namespace, the "show yourself" message to the running copy's
// message-only window, a holder on its way out, the restart handing the lock
// to the new copy, and the real orkano-lumo.exe launched twice.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/net.hpp"
#include "platform/base/process.hpp"
#include "platform/base/restart.hpp"
#include "platform/base/single_instance.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/foreground.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"

namespace {

namespace wt = lumo::wintest;
using namespace std::chrono_literals;
using Role = lumo::platform::InstanceClaim::Role;
using nlohmann::json;
using wt::journal;
using wt::web_starts;

// An unset variable gives an empty string, and so does a value that does not fit: the call then
// returns the size it needs, 4096 or more, and the buffer must not be read.
std::string env(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 4096);
  return n && n < 4096 ? lumo::platform::windows::from_wide(value) : std::string();
}

// Readers poll for the final name, so the text goes to a ".part" file first and is then moved into
// place; a file that exists under its final name is complete. The inner block closes the stream
// before the move.
void write_report(const std::string& path, const json& j) {
  const auto wide = lumo::platform::windows::to_wide(path);
  {
    std::ofstream out(std::filesystem::path(wide + L".part"), std::ios::binary);
    out << j.dump();
  }
  ::MoveFileExW((wide + L".part").c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// This program as the restart starts it (LUMO_SI_GENERATION): generation 1
// takes the lock and restarts; generation 2 claims as the shell's entry does,
// reports, and holds the lock until it is asked to show itself.
const bool kGeneration = [] {
  // This runs while the program's globals are initialised, before any test. Without the variable
  // it returns false and the tests run as usual; with it, each path ends the process or restarts
  // it, so a child copy never reaches the tests.
  const std::string generation = env(L"LUMO_SI_GENERATION");
  if (generation.empty()) return false;
  const std::string id = env(L"LUMO_SI_ID");
  const std::string report = env(L"LUMO_SI_REPORT");
  if (generation == "1") {
    auto claim = lumo::platform::claim_single_instance(id);
    if (claim.role != Role::First) std::_Exit(98);
    claim.lock->serve([](const std::string&) {});
    ::SetEnvironmentVariableW(L"LUMO_SI_GENERATION", L"2");
    // The generation is changed and this process id written before the restart, since nothing
    // after that call runs here. The new copy finds "2" in the environment it inherits and so
    // takes the other branch.
    write_report(report + ".1", json{{"pid", ::GetCurrentProcessId()}});
    lumo::platform::restart_process();  // does not return
  }
  auto claim = lumo::platform::claim_single_instance(id);
  // Indexed by the numeric value of the role, so the order must match the enum's. The parent test
  // compares against "first".
  const char* roles[] = {"first", "forwarded", "busy", "unguarded"};
  write_report(report, json{{"pid", ::GetCurrentProcessId()}, {"role", roles[static_cast<int>(claim.role)]}});
  // The role is reported before this exit, so the parent can still read why no lock was obtained.
  if (!claim.lock) std::_Exit(3);
  std::atomic<bool> shown = false;
  // The loop below sleeps and pumps no messages, so the handler has to run on another thread;
  // hence the atomic flag. 1500 turns of 10 ms give the parent at least 15 seconds to ask.
  claim.lock->serve([&](const std::string&) { shown = true; });
  for (int i = 0; i < 1500 && !shown; ++i) ::Sleep(10);
  // Written on a timeout as well, with false, so the parent's wait for the file ends with a value
  // to check.
  write_report(report + ".shown", json{{"shown", shown.load()}});
  claim.lock->release();
  // _Exit runs no destructors, which is why the lock is released explicitly just before.
  std::_Exit(shown ? 0 : 4);
}();

// The random suffix gives each test a mutex name of its own, apart from other tests and from an
// installed copy.
std::string fresh_id() { return "ai.orkano.lumo.test-" + lumo::platform::random_alnum(6); }

// The same name the guard uses: "Local\<identifier>-<user SID>".
std::wstring mutex_name(const std::string& id) {
  HANDLE token = nullptr;
  std::wstring sid;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The first query passes no buffer and yields just the size. The SID lies inside this buffer
    // and the structure points to it, so the buffer must live until the SID has been converted to
    // text.
    std::string buffer(size, '\0');
    wchar_t* text = nullptr;
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      sid = text;
      ::LocalFree(text);
    }
    ::CloseHandle(token);
  }
  return L"Local\\" + lumo::platform::windows::to_wide(id) + L"-" + sid;
}

TEST(SingleInstance, SecondClaimForwardsToTheFirstsWindow) {
  const auto id = fresh_id();
  auto first = lumo::platform::claim_single_instance(id);
  ASSERT_EQ(first.role, Role::First);
  ASSERT_TRUE(first.lock);
  // The mutex exists under the session-local, per-user name.
  HANDLE probe = ::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(id).c_str());
  EXPECT_TRUE(probe) << "no mutex " << lumo::platform::windows::from_wide(mutex_name(id));
  if (probe) ::CloseHandle(probe);

  // A request before the running copy serves is kept and passed on once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lumo::platform::claim_single_instance(id).role, Role::Forwarded);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  std::atomic<int> shown = 0;
  first.lock->serve([&](const std::string& token) {
    EXPECT_EQ(token, "");
    ++shown;
  });
  // Read straight after serve() returns, so the kept request has to be delivered before that. The
  // next claim is held to the same rule: its handler call must be finished when the claim returns,
  // making the count 2.
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(lumo::platform::claim_single_instance(id).role, Role::Forwarded);
  EXPECT_EQ(shown.load(), 2);

  // Released: no answer any more, and the next launch is the first copy.
  first.lock->release();
  // Releasing a second time must do no harm.
  first.lock->release();
  // With a wait of 0 ms the name has to be free already; a release that finished later would show
  // up here as another role.
  auto next = lumo::platform::claim_single_instance(id, 0ms);
  EXPECT_EQ(next.role, Role::First);
  // `next` is still in scope and holds the lock, so the claim below can be first only if this call
  // gives up locks that their owners still keep.
  lumo::platform::release_instance_locks();
  EXPECT_EQ(lumo::platform::claim_single_instance(id, 0ms).role, Role::First);
}

TEST(SingleInstance, AHolderOnItsWayOutIsWaitedForAndOneThatNeverAnswersGivenUpOn) {
  const auto id = fresh_id();
  // Held without a window, as by a copy that is giving its lock up.
  HANDLE held = ::CreateMutexW(nullptr, FALSE, mutex_name(id).c_str());
  ASSERT_TRUE(held);
  auto started = std::chrono::steady_clock::now();
  // The mutex is created unowned, so it is the existence of the name that blocks the claim. No
  // window answers for it, and the claim ends as busy once the 300 ms are used up.
  EXPECT_EQ(lumo::platform::claim_single_instance(id, 300ms).role, Role::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  std::thread letgo([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  started = std::chrono::steady_clock::now();
  auto claim = lumo::platform::claim_single_instance(id, 10s);
  letgo.join();
  EXPECT_EQ(claim.role, Role::First);
  // The thread's 300 ms begin before `started` is taken, so part of them may already have passed;
  // 250 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST(SingleInstance, TheRestartedCopyTakesTheLockOver) {
  const auto id = fresh_id();
  const auto dir = wt::fresh_temp("lumo-si");
  const std::string report = lumo::platform::windows::from_wide((dir / L"claim.json").wstring());
  const auto exe = lumo::platform::own_executable();
  ASSERT_TRUE(exe);
  auto gen1 = lumo::platform::Command(*exe)
                  .env("LUMO_SI_GENERATION", "1")
                  .env("LUMO_SI_ID", id)
                  .env("LUMO_SI_REPORT", report)
                  .spawn();
  ASSERT_TRUE(gen1) << gen1.error();
  const auto read = [](const std::string& path) {
    std::ifstream in(std::filesystem::path(lumo::platform::windows::to_wide(path)), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    return json::parse(text, nullptr, false);
  };
  // Generation 1 writes to the ".1" name, so this file appears only once generation 2 has claimed.
  // By then the ".1" report exists too, and both can be read.
  ASSERT_TRUE(wt::wait_until([&] { return std::filesystem::exists(lumo::platform::windows::to_wide(report)); }, 60s))
      << "the restarted copy never claimed";
  const auto first = read(report + ".1");
  const auto r = read(report);
  EXPECT_NE(r["pid"], first["pid"]);
  EXPECT_EQ(r["role"], "first") << "the restarted copy took its predecessor for a running copy";
  // It holds the lock: a launch now is a second launch and shows it.
  EXPECT_EQ(lumo::platform::claim_single_instance(id).role, Role::Forwarded);
  ASSERT_TRUE(wt::wait_until(
      [&] { return std::filesystem::exists(lumo::platform::windows::to_wide(report + ".shown")); }, 30s));
  EXPECT_EQ(read(report + ".shown")["shown"], true);
  const long long pid = r["pid"];
  // The restarted copy is not the child that was spawned here, so its end is followed by the
  // process id it reported.
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(pid); }, 10s));
}

TEST(SingleInstance, BringWindowForwardRestoresAMinimisedWindow) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LumoForegroundTest";
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"main", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                wc.hInstance, nullptr);
  ASSERT_TRUE(hwnd);
  ::ShowWindow(hwnd, SW_MINIMIZE);
  // Makes sure the window really starts minimised; otherwise the check after the call would prove
  // nothing.
  ASSERT_TRUE(::IsIconic(hwnd));
  lumo::platform::windows::bring_window_forward(hwnd);
  EXPECT_FALSE(::IsIconic(hwnd));
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  ::DestroyWindow(hwnd);
}

TEST(SingleInstance, ASecondShellLaunchLeavesTheRunningBackendAloneAndEndsWithZero) {
  const auto dir = wt::fresh_temp("lumo-si-shell");
  const auto shell_exe = wt::build_root() / L"orkano-lumo.exe";
  ASSERT_TRUE(std::filesystem::exists(shell_exe));
  // Each launch gets its own journal, so a started program can be traced to the launch that
  // started it.
  const auto launch = [&](const std::filesystem::path& journal_file) {
    // The windowless shell: this runtime-less machine has no WebView2.
    return lumo::platform::Command(shell_exe)
        .env("LUMO_TEST_SHELL", "headless")
        .env("ORKANO_JOURNAL", lumo::platform::windows::from_wide(journal_file.wstring()))
        .spawn();
  };

  const auto first_journal = dir / L"first.jsonl";
  auto first = launch(first_journal);
  ASSERT_TRUE(first) << first.error();
  const auto first_pid = first->child->pid();
  ASSERT_TRUE(wt::wait_until([&] { return !web_starts(first_journal).empty(); }, 60s)) << "no backend started";
  const long long backend = web_starts(first_journal)[0]["pid"];
  // The port is taken from the fourth entry of the backend's recorded arguments. Waiting until it
  // accepts connections means the second launch meets a backend that is fully up.
  const auto port = static_cast<std::uint16_t>(std::stoi(web_starts(first_journal)[0]["argv"][3].get<std::string>()));
  ASSERT_TRUE(wt::wait_until([&] { return lumo::platform::tcp_connect(port, 500ms); }, 30s));

  // The second launch: exit code 0, nothing started, the first backend untouched.
  const auto second_journal = dir / L"second.jsonl";
  const auto started = std::chrono::steady_clock::now();
  auto second = launch(second_journal);
  ASSERT_TRUE(second) << second.error();
  // Reading until the stream ends also waits for the process to exit; the last event kept is the
  // termination with its exit code.
  std::optional<lumo::platform::ProcessEvent> last;
  while (auto e = second->events->next()) last = e;
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, lumo::platform::ProcessEvent::Kind::Terminated);
  EXPECT_EQ(last->code, 0);
  EXPECT_LT(took, 10s) << "Wine starts programs slowly; a second is the aim on Windows";
  EXPECT_TRUE(journal(second_journal).empty()) << "the second launch started programs";
  EXPECT_TRUE(wt::process_alive(backend));
  EXPECT_EQ(web_starts(first_journal).size(), 1u);
  EXPECT_TRUE(lumo::platform::tcp_connect(port, 500ms));

  // The running copy's window answers "show yourself" as ours.
  HWND found = nullptr;
  // Passing the previous window back in walks through the message-only windows of this class until
  // none is left. Another process may own one of the same class, so the owner's process id
  // decides.
  for (HWND w = nullptr; (w = ::FindWindowExW(HWND_MESSAGE, w, L"OrkanoLumoInstance", nullptr));) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    if (owner == static_cast<DWORD>(first_pid)) found = w;
  }
  ASSERT_TRUE(found) << "the running copy has no instance window";
  DWORD_PTR answer = 0;
  // The return value says only that the message was handled in time; the window's own reply
  // arrives in `answer`.
  ASSERT_TRUE(::SendMessageTimeoutW(found, WM_APP + 0x15, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer));
  EXPECT_EQ(answer, 0x4C756D6Fu);

  // Killed outright, the first copy blocks nobody: the next launch starts a backend.
  (void)first->child->kill();
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(first_pid); }, 10s));
  const auto third_journal = dir / L"third.jsonl";
  auto third = launch(third_journal);
  ASSERT_TRUE(third) << third.error();
  const auto third_pid = third->child->pid();
  // Kept in a variable rather than asserted, so that a failure still reaches the code below that
  // ends the third copy.
  const bool started_backend = wt::wait_until([&] { return !web_starts(third_journal).empty(); }, 60s);
  bool ended = false;
  // The close request is repeated because a window may not exist yet at the first try. Fifty tries
  // of up to 200 ms allow about ten seconds.
  for (int attempt = 0; attempt < 50 && !ended; ++attempt) {
    wt::close_windows_of(third_pid);
    ended = wt::wait_until([&] { return !wt::process_alive(third_pid); }, 200ms);
  }
  // Leaves no process behind if closing did not work; `ended` stays false, so the test still
  // fails.
  if (!ended) (void)third->child->kill();
  EXPECT_TRUE(started_backend) << "the launch after the kill did not start";
  EXPECT_TRUE(ended);
  if (started_backend) {
    const long long third_backend = web_starts(third_journal)[0]["pid"];
    // After an orderly close the backend must go with its shell.
    EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(third_backend); }, 10s));
  }
  // The first backend's shell was killed and could not stop it, yet it must be gone as well.
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(backend); }, 10s));
}

}  // namespace
