// The real orkano-lumo.exe under Wine, where no WebView2 runtime exists: the
// loader beside it finds none (and a copy without the loader fails the same
// way), the dialog is shown (recorded) and the program fails before any
// backend starts. With the test build's blank engine it makes its real window
// and restarts itself into a fresh instance when a page asks for the update.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/base/net.hpp"
#include "platform/base/process.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"
#include "support/ports.hpp"

namespace {

namespace wt = lumo::wintest;
using namespace std::chrono_literals;
using lumo::platform::windows::from_wide;
using wt::build_root;
using wt::fresh_temp;
using wt::journal;
using wt::read_file;
using wt::web_starts;

constexpr char kDialogText[] =
    "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from <A "
    "HREF=\"https://developer.microsoft.com/en-us/microsoft-edge/webview2/\">https://developer.microsoft.com/en-us/"
    "microsoft-edge/webview2/</A>\n\nYou may have it installed on another user account, but it is not available for "
    "this one.";

std::string u8(const std::filesystem::path& p) { return from_wide(p.wstring()); }

// The command line another process was started with, read from its PEB.
std::wstring command_line_of(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return {};
  std::wstring out;
  PROCESS_BASIC_INFORMATION info{};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS params{};
  if (NT_SUCCESS(::NtQueryInformationProcess(process, ProcessBasicInformation, &info, sizeof info, nullptr)) &&
      ::ReadProcessMemory(process, info.PebBaseAddress, &peb, sizeof peb, nullptr) &&
      ::ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, nullptr)) {
    out.resize(params.CommandLine.Length / sizeof(wchar_t));
    if (!::ReadProcessMemory(process, params.CommandLine.Buffer, out.data(), params.CommandLine.Length, nullptr))
      out.clear();
  }
  ::CloseHandle(process);
  return out;
}

TEST(WindowsShellProgram, WithoutTheRuntimeTheDialogShowsAndNoBackendStarts) {
  const auto dir = fresh_temp("lumo-no-runtime");
  // Beside the built program (the loader is there), and a copy with no loader.
  const auto alone = dir / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(build_root() / L"orkano-lumo.exe", alone / L"orkano-lumo.exe");
  std::filesystem::copy_file(build_root() / L"orkano.exe", alone / L"orkano.exe");
  ASSERT_TRUE(std::filesystem::exists(build_root() / L"WebView2Loader.dll"));

  struct Case {
    const char* what;
    std::filesystem::path program;
    const char* cause;
  };
  const Case cases[] = {
      {"the loader finds no runtime", build_root() / L"orkano-lumo.exe", "no WebView2 Runtime is installed"},
      {"no loader beside the program", alone / L"orkano-lumo.exe", "WebView2Loader.dll cannot be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dialog = dir / (std::string(c.cause).substr(0, 2) + "-dialog.txt");
    const auto journal_file = dir / (std::string(c.cause).substr(0, 2) + "-journal.jsonl");
    auto out = lumo::platform::Command(c.program)
                   .env("LUMO_TEST_PORTS", std::to_string(lumo::test::free_ports(1)[0]))
                   .env("LUMO_TEST_DIALOG_FILE", u8(dialog))
                   .env("ORKANO_JOURNAL", u8(journal_file))
                   .output();
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->code);
    EXPECT_EQ(*out->code, 1);
    EXPECT_EQ(out->stderr_text.rfind("Failed to setup app: window: ", 0), 0u) << out->stderr_text;
    EXPECT_NE(out->stderr_text.find(c.cause), std::string::npos) << out->stderr_text;
    EXPECT_EQ(read_file(dialog), std::string("Error\n") + kDialogText);
    EXPECT_TRUE(journal(journal_file).empty()) << "a backend was started";
  }
}

TEST(WindowsShellProgram, RestartToUpdateStartsTheSameProgramWithItsArgumentsAgain) {
  const auto dir = fresh_temp("lumo-restart");
  const auto journal_file = dir / "journal.jsonl";
  const auto program = build_root() / L"orkano-lumo.exe";
  const auto port = lumo::test::free_ports(1)[0];
  auto s = lumo::platform::Command(program)
               .args({"--from-test", "two words"})
               .env("LUMO_TEST_SHELL", "window")
               .env("LUMO_TEST_PORTS", std::to_string(port))
               .env("LUMO_TEST_PAGE_CALL", "restart_to_update")
               .env("ORKANO_JOURNAL", u8(journal_file))
               .spawn();
  ASSERT_TRUE(s) << s.error();
  const auto first_pid = s->child->pid();

  // The first instance hands its window to the backend, whose page asks for
  // the restart: the backend goes, a second instance starts its own.
  std::vector<nlohmann::json> starts;
  ASSERT_TRUE(wt::wait_until([&] { return (starts = web_starts(journal_file)).size() >= 2; }, 90s))
      << "no second start; starts seen: " << starts.size();
  EXPECT_EQ(starts[0].at("parent_pid"), first_pid);
  const long long second_pid = starts[1].at("parent_pid");
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(wt::process_alive(starts[0].at("pid"))) << "the first backend outlived the restart";
  // The second instance has the first one's environment, so the test's port.
  for (const auto& start : starts) EXPECT_EQ(start.at("argv").at(3), std::to_string(port));

  // The first instance ended by itself, with 0.
  std::optional<lumo::platform::ProcessEvent> last;
  ASSERT_TRUE(wt::wait_until([&] { return !wt::process_alive(first_pid); }, 10s));
  while (auto e = s->events->next()) last = e;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, lumo::platform::ProcessEvent::Kind::Terminated);
  EXPECT_EQ(last->code, 0);

  // The same program, the same arguments.
  const std::wstring line = command_line_of(static_cast<DWORD>(second_pid));
  EXPECT_NE(line.find(program.filename().wstring()), std::wstring::npos) << from_wide(line);
  EXPECT_NE(line.find(L" --from-test \"two words\""), std::wstring::npos) << from_wide(line);

  // The second instance is a normal run: closing its window ends it and its backend.
  HANDLE second = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(second_pid));
  ASSERT_TRUE(second);
  bool ended = false;
  for (int attempt = 0; attempt < 100 && !ended; ++attempt) {
    wt::close_windows_of(second_pid);
    ended = ::WaitForSingleObject(second, 200) == WAIT_OBJECT_0;
  }
  DWORD code = 99;
  ::GetExitCodeProcess(second, &code);
  if (!ended) ::TerminateProcess(second, 9);
  ::CloseHandle(second);
  ASSERT_TRUE(ended) << "the restarted shell did not end on WM_CLOSE";
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(starts[1].at("pid")); }, 10s));
  EXPECT_EQ(web_starts(journal_file).size(), 2u) << "the restarted shell asked again";
}

// Closes the windows of process `pid` until it ends; its exit code, or
// nullopt when it did not end (it is then terminated).
std::optional<DWORD> close_until_ended(long long pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                 static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  bool ended = false;
  for (int attempt = 0; attempt < 100 && !ended; ++attempt) {
    wt::close_windows_of(static_cast<unsigned long>(pid));
    ended = ::WaitForSingleObject(process, 200) == WAIT_OBJECT_0;
  }
  DWORD code = 99;
  ::GetExitCodeProcess(process, &code);
  if (!ended) ::TerminateProcess(process, 9);
  ::CloseHandle(process);
  return ended ? std::optional<DWORD>(code) : std::nullopt;
}

// A backend killed after the hand-over: the shell says so (standard error
// and the window's notice), nothing restarts by itself, and the notice's
// button (its call, made by the blank engine's page) starts the program anew
// with a backend of its own.
TEST(WindowsShellProgram, ABackendThatDiesAfterTheHandOverIsToldAndTheNoticeRestarts) {
  const auto dir = fresh_temp("lumo-engine-stopped");
  const auto journal_file = dir / "journal.jsonl";
  const auto port = lumo::test::free_ports(1)[0];
  auto s = lumo::platform::Command(build_root() / L"orkano-lumo.exe")
               .env("LUMO_TEST_SHELL", "window")
               .env("LUMO_TEST_PORTS", std::to_string(port))
               .env("LUMO_TEST_OWN_PAGE_CALL", "engine-stopped.html:restart_to_update")
               .env("ORKANO_JOURNAL", u8(journal_file))
               .spawn();
  ASSERT_TRUE(s) << s.error();
  const auto first_pid = s->child->pid();
  std::vector<nlohmann::json> starts;
  ASSERT_TRUE(wt::wait_until([&] { return !(starts = web_starts(journal_file)).empty(); }, 60s));
  // The probe tries every 200 ms: once the test gets through, so has it.
  ASSERT_TRUE(wt::wait_until([&] { return lumo::platform::tcp_connect(port, 500ms); }, 60s));
  std::this_thread::sleep_for(2s);
  const long long first_backend = starts[0].at("pid");
  HANDLE backend = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(first_backend));
  ASSERT_TRUE(backend);
  ASSERT_TRUE(::TerminateProcess(backend, 7));
  ::WaitForSingleObject(backend, 10000);
  ::CloseHandle(backend);

  // The first copy ends with 0 once the notice asked for the restart, having
  // said why on standard error.
  ASSERT_TRUE(wt::wait_until([&] { return !wt::process_alive(first_pid); }, 30s)) << "no restart";
  std::string errors;
  std::optional<lumo::platform::ProcessEvent> last;
  while (auto e = s->events->next()) {
    if (e->kind == lumo::platform::ProcessEvent::Kind::Stderr) errors += e->text + "\n";
    last = e;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->code, 0) << errors;
  EXPECT_NE(errors.find("the backend program ended by itself (exit code 7)"), std::string::npos) << errors;

  // One new copy with one new backend: nothing restarted by itself.
  ASSERT_TRUE(wt::wait_until([&] { return (starts = web_starts(journal_file)).size() >= 2; }, 60s));
  const long long second_pid = starts[1].at("parent_pid");
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(starts[1].at("argv").at(3), std::to_string(port));
  const auto closed = close_until_ended(second_pid);
  ASSERT_TRUE(closed) << "the restarted shell did not end on WM_CLOSE";
  EXPECT_EQ(*closed, 0u);
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(starts[1].at("pid")); }, 10s));
  EXPECT_EQ(web_starts(journal_file).size(), 2u);
}

// The backend missing from beside the program: the window is up when the
// setup step fails, so the person sees a box with the product's name and
// the standard-error line, and the line is in the run log.
TEST(WindowsShellProgram, WithoutTheBackendTheFailureIsShownAndLogged) {
  const auto dir = fresh_temp("lumo-no-backend");
  const auto alone = dir / L"J\u00fcrgen";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(build_root() / L"orkano-lumo.exe", alone / L"orkano-lumo.exe");
  const auto dialog = dir / "dialog.txt";
  auto out = lumo::platform::Command(alone / L"orkano-lumo.exe")
                 .env("LUMO_TEST_SHELL", "window")
                 .env("LUMO_TEST_PORTS", std::to_string(lumo::test::free_ports(1)[0]))
                 .env("LUMO_TEST_DIALOG_FILE", u8(dialog))
                 .output();
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->code);
  EXPECT_EQ(*out->code, 1);
  const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
  ASSERT_EQ(out->stderr_text.rfind(prefix, 0), 0u) << out->stderr_text;
  ASSERT_TRUE(out->stderr_text.ends_with("\n"));
  std::string line = out->stderr_text.substr(0, out->stderr_text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();  // standard error is a text stream here
  EXPECT_EQ(read_file(dialog), "Orkano Lumo\n" + line);

  // Other runs may have rotated it since: any of the kept files.
  wchar_t* local = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
  const std::filesystem::path logs = std::filesystem::path(local) / L"ai.orkano.lumo" / L"logs";
  ::CoTaskMemFree(local);
  bool found = false;
  for (const wchar_t* name : {L"orkano-lumo.log", L"orkano-lumo.1.log", L"orkano-lumo.2.log"})
    if (read_file(logs / name).find(" " + line + "\n") != std::string::npos) found = true;
  EXPECT_TRUE(found) << "not in the logs under " << u8(logs);
}

}  // namespace
