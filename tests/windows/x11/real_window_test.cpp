// The real orkano-lumo.exe making its real window under Wine's X11 driver (a
// private Xvfb): the test build's blank engine stands in for WebView2, which
// Wine cannot run, so everything but the page is the program's own. The
// window "Orkano Lumo" has the configured client size and cannot be made
// smaller than the minimum; WM_CLOSE ends the program and its backend.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/base/process.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"
#include "support/ports.hpp"
#include "windows/support.hpp"

namespace {

namespace wt = lumo::wintest;
using namespace std::chrono_literals;

struct Found {
  DWORD pid;
  HWND hwnd = nullptr;
};

BOOL CALLBACK find_main(HWND hwnd, LPARAM data) {
  auto* found = reinterpret_cast<Found*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  wchar_t title[64] = {};
  ::GetWindowTextW(hwnd, title, 64);
  if (owner == found->pid && std::wstring(title) == L"Orkano Lumo" && ::IsWindowVisible(hwnd)) {
    found->hwnd = hwnd;
    return FALSE;
  }
  return TRUE;
}

TEST(RealWindow, MainWindowUnderX11) {
  const auto dir = wt::fresh_temp("lumo-x11");
  const auto journal_file = dir / "journal.jsonl";
  const auto port = lumo::test::free_ports(1)[0];
  auto s = lumo::platform::Command(wt::build_root() / L"orkano-lumo.exe")
               .env("LUMO_TEST_SHELL", "window")
               .env("LUMO_TEST_PORTS", std::to_string(port))
               .env("ORKANO_JOURNAL", lumo::platform::windows::from_wide(journal_file.wstring()))
               .spawn();
  ASSERT_TRUE(s) << s.error();
  const auto pid = static_cast<DWORD>(s->child->pid());

  Found found{pid};
  ASSERT_TRUE(wt::wait_until(
      [&] {
        ::EnumWindows(find_main, reinterpret_cast<LPARAM>(&found));
        return found.hwnd != nullptr;
      },
      60s))
      << "no window \"Orkano Lumo\"";
  std::vector<nlohmann::json> starts;
  ASSERT_TRUE(wt::wait_until([&] { return !(starts = wt::web_starts(journal_file)).empty(); }, 60s))
      << "the backend never started";
  EXPECT_EQ(starts[0].at("argv").at(3), std::to_string(port));
  const HWND hwnd = found.hwnd;
  // DPI awareness came before the first window the program made (the
  // single-instance window, made before the shell).
  HWND instance = nullptr;
  while ((instance = ::FindWindowExW(HWND_MESSAGE, instance, L"OrkanoLumoInstance", nullptr))) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(instance, &owner);
    if (owner == pid) break;
  }
  ASSERT_TRUE(instance) << "no single-instance window";
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetWindowDpiAwarenessContext(instance)),
            DPI_AWARENESS_PER_MONITOR_AWARE);
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetWindowDpiAwarenessContext(hwnd)),
            DPI_AWARENESS_PER_MONITOR_AWARE);

  const UINT dpi = ::GetDpiForWindow(hwnd);
  RECT client{};
  ASSERT_TRUE(::GetClientRect(hwnd, &client));
  EXPECT_EQ(client.right, ::MulDiv(1280, dpi, 96));
  EXPECT_EQ(client.bottom, ::MulDiv(800, dpi, 96));
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetWindowDpiAwarenessContext(hwnd)),
            DPI_AWARENESS_PER_MONITOR_AWARE);

  const DWORD style = static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE));
  RECT min{0, 0, ::MulDiv(800, dpi, 96), ::MulDiv(600, dpi, 96)};
  ::AdjustWindowRectExForDpi(&min, style, FALSE, 0, dpi);
  MINMAXINFO info{};
  ::SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, min.right - min.left);
  EXPECT_EQ(info.ptMinTrackSize.y, min.bottom - min.top);
  // Made smaller than that, it stays at the minimum.
  ::SetWindowPos(hwnd, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  RECT shrunk{};
  ASSERT_TRUE(wt::wait_until(
      [&] {
        ::GetClientRect(hwnd, &shrunk);
        return shrunk.right != client.right;
      },
      5s));
  EXPECT_EQ(shrunk.right, ::MulDiv(800, dpi, 96));
  EXPECT_EQ(shrunk.bottom, ::MulDiv(600, dpi, 96));

  ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(wt::wait_until([&] { return !wt::process_alive(pid); }, 20s)) << "WM_CLOSE did not end the program";
  std::optional<lumo::platform::ProcessEvent> last;
  while (auto e = s->events->next()) last = e;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, lumo::platform::ProcessEvent::Kind::Terminated);
  EXPECT_EQ(last->code, 0);
  EXPECT_TRUE(wt::wait_until([&] { return !wt::process_alive(starts[0].at("pid")); }, 10s))
      << "the backend outlived it";
}

BOOL CALLBACK find_box(HWND hwnd, LPARAM data) {
  auto* found = reinterpret_cast<Found*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  if (owner == found->pid && std::wstring(cls) == L"#32770" && ::IsWindowVisible(hwnd)) {
    found->hwnd = hwnd;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK collect_text(HWND hwnd, LPARAM data) {
  wchar_t text[512] = {};
  ::GetWindowTextW(hwnd, text, 512);
  *reinterpret_cast<std::wstring*>(data) += std::wstring(text) + L"\n";
  return TRUE;
}

// A setup failure other than a missing runtime (here the test engine's) is
// shown in an error box, since a GUI program's user sees no standard error;
// the program ends when it is closed, with the fatal line.
TEST(RealWindow, ASetupFailureShowsAnErrorBox) {
  auto s = lumo::platform::Command(wt::build_root() / L"orkano-lumo.exe")
               .env("LUMO_TEST_SHELL", "window")
               .env("LUMO_TEST_PORTS", std::to_string(lumo::test::free_ports(1)[0]))
               .env("LUMO_TEST_ENGINE_FAILURE", "the user data folder is locked")
               .spawn();
  ASSERT_TRUE(s) << s.error();
  const auto pid = static_cast<DWORD>(s->child->pid());
  Found box{pid};
  ASSERT_TRUE(wt::wait_until(
      [&] {
        ::EnumWindows(find_box, reinterpret_cast<LPARAM>(&box));
        return box.hwnd != nullptr;
      },
      60s))
      << "no error box";
  wchar_t title[64] = {};
  ::GetWindowTextW(box.hwnd, title, 64);
  EXPECT_EQ(std::wstring(title), L"Orkano Lumo");
  std::wstring text;
  ::EnumChildWindows(box.hwnd, collect_text, reinterpret_cast<LPARAM>(&text));
  EXPECT_NE(text.find(L"Failed to setup app: window: the user data folder is locked"), std::wstring::npos)
      << lumo::platform::windows::from_wide(text);
  EXPECT_TRUE(wt::process_alive(pid)) << "the program ended before the box was closed";
  ::PostMessageW(box.hwnd, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(wt::wait_until([&] { return !wt::process_alive(pid); }, 20s)) << "closing the box did not end it";
  std::string err;
  std::optional<lumo::platform::ProcessEvent> last;
  while (auto e = s->events->next()) {
    if (e->kind == lumo::platform::ProcessEvent::Kind::Stderr) err += e->text;
    last = e;
  }
  ASSERT_TRUE(last);
  EXPECT_NE(last->code, 0);
  EXPECT_NE(err.find("Failed to setup app: window: the user data folder is locked"), std::string::npos) << err;
}

}  // namespace
