// The Windows half of the shell: the core over the Win32 host (real windows
// and message loop) with a scripted engine: what the host turns the system's
// messages into, not the core's decisions again. The window as configured, the
// system's close and end-of-session messages, activation, showing the
// window for a second launch, and the window queries on real windows. The
// core's own decisions are tested on every platform (tests/unit/platform_shell_*).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/base/display_scaling.hpp"
#include "platform/windows/base/icon_sides.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/shell/setup_failure.hpp"
#include "platform/windows/shell/win32_host.hpp"
#include "support/shell_harness.hpp"

namespace {

using namespace lumo::shelltest;

// The core over real Win32 windows.
class Win32Harness : public Harness {
 public:
  explicit Win32Harness(std::vector<WindowSettings> windows = {lumo::app::shell_config().window})
      : Harness(std::move(windows), [] { return lumo::platform::windows::make_win32_host(); }) {}
  HWND hwnd(const std::string& label = "main") {
    return on_ui([this, label] { return static_cast<HWND>(shell().native_window(label)); });
  }
};

TEST(Win32Shell, TheConfiguredWindowAndWhatTheEngineIsGiven) {
  Win32Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  ASSERT_TRUE(hwnd);

  wchar_t title[64] = {};
  ::GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Orkano Lumo");
  // The size asked for (the null display driver's screen may be smaller than
  // the window, so the real size is checked by the X11 test).
  const UINT dpi = ::GetDpiForWindow(hwnd);
  RECT client{};
  ::GetClientRect(hwnd, &client);
  RECT asked{0, 0, ::MulDiv(1280, dpi, 96), ::MulDiv(800, dpi, 96)};
  ::AdjustWindowRectExForDpi(&asked, static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE)), FALSE, 0, dpi);
  const RECT desk{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  if (asked.right - asked.left <= desk.right && asked.bottom - asked.top <= desk.bottom) {
    EXPECT_EQ(client.right, ::MulDiv(1280, dpi, 96));
    EXPECT_EQ(client.bottom, ::MulDiv(800, dpi, 96));
  }
  const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(::IsWindowVisible(hwnd));

  // The smallest the user can drag it to is an 800 x 600 client area.
  MINMAXINFO info{};
  ::SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  RECT min{0, 0, ::MulDiv(800, dpi, 96), ::MulDiv(600, dpi, 96)};
  ::AdjustWindowRectExForDpi(&min, static_cast<DWORD>(style), FALSE, 0, dpi);
  EXPECT_EQ(info.ptMinTrackSize.x, min.right - min.left);
  EXPECT_EQ(info.ptMinTrackSize.y, min.bottom - min.top);

  // The window paints #181818 where the page has not painted yet.
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, client.right, client.bottom);
  ::SelectObject(dc, bitmap);
  ::SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  EXPECT_EQ(::GetPixel(dc, 10, 10), RGB(24, 24, 24));
  ::DeleteDC(dc);
  ::DeleteObject(bitmap);
  ::ReleaseDC(nullptr, screen);

  // Per-monitor DPI awareness, claimed first thing (again here: nothing changes).
  lumo::platform::claim_display_scaling();
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);

  // The profile is under LocalAppData; the view sits in this window and fills its client area.
  const auto folder = h.engine().options->user_data_folder.string();
  EXPECT_THAT(folder, testing::EndsWith("ai.orkano.lumo"));
  EXPECT_NE(folder.find("AppData\\Local"), std::string::npos) << folder;
  auto& v = h.view();
  EXPECT_EQ(v.window, hwnd);
  ASSERT_TRUE(v.bounds);
  EXPECT_EQ(v.bounds->width, client.right);
  EXPECT_EQ(v.bounds->height, client.bottom);

  // A resize reaches the view.
  h.on_ui([&] { ::SetWindowPos(hwnd, nullptr, 0, 0, 1000, 900, SWP_NOMOVE | SWP_NOZORDER); });
  RECT resized{};
  ::GetClientRect(hwnd, &resized);
  EXPECT_EQ(h.on_ui([&] { return v.bounds->height; }), resized.bottom);
}

TEST(Win32Shell, RunEventsAndTheExitPaths) {
  {  // Closing the last window: the exit request, then the end of the loop.
    Win32Harness h;
    h.start([&] {
      EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});  // windows first, then the setup step
      return Result<void>();
    });
    EXPECT_TRUE(h.shell().has_window("main"));
    ::PostMessageW(h.hwnd(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "");
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_TRUE(h.view().closed);
  }
  {  // The session ends: the same; a cancelled end of session changes nothing.
    Win32Harness h;
    h.start();
    const HWND hwnd = h.hwnd();
    EXPECT_TRUE(h.on_ui([&] { return ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0); }));
    h.on_ui([&] { ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0); });
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    ::PostMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  }
  {  // Two windows: the one closed goes, the other stays.
    Win32Harness h({lumo::app::shell_config().window, second_window()});
    h.start();
    const HWND main = h.hwnd();
    ASSERT_EQ(h.engine().views.size(), 2u);
    ::PostMessageW(h.hwnd("second"), WM_CLOSE, 0, 0);
    // The label goes before the view is closed, on the UI thread: wait for both.
    ASSERT_TRUE(eventually([&] { return !h.shell().has_window("second") && h.view(1).closed; }, 10s));
    EXPECT_TRUE(h.shell().has_window("main"));
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    // The loop ends when the core asks it to.
    h.shell().request_exit();
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_FALSE(::IsWindow(main)) << "the core's windows are the host's to destroy";
  }
}

TEST(Win32Shell, NativeWindowAndShow) {
  Win32Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  EXPECT_EQ(h.on_ui([&] { return h.shell().native_window("main"); }), static_cast<void*>(hwnd));
  EXPECT_EQ(h.on_ui([&] { return h.shell().native_window("nope"); }), nullptr);
  // A second launch asks the running copy to show itself.
  for (const int state : {SW_MINIMIZE, SW_HIDE}) {
    h.on_ui([&] { ::ShowWindow(hwnd, state); });
    const int focused = h.on_ui([&] { return h.view().focused; });
    const auto shown = h.on_ui([&] { return h.shell().bring_forward("main", "x"); });
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(::IsWindowVisible(hwnd)) << state;
    EXPECT_FALSE(::IsIconic(hwnd)) << state;
    EXPECT_GT(h.on_ui([&] { return h.view().focused; }), focused) << state;
  }
}

// The window's activation reaches the page as keyboard focus; a window
// activated while minimised does not move it.
TEST(Win32Shell, ActivationMovesTheFocusIntoThePage) {
  Win32Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  const auto focused = [&] { return h.on_ui([&] { return h.view().focused; }); };
  const int before = focused();
  h.on_ui([&] { ::SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, FALSE), 0); });
  EXPECT_EQ(focused(), before + 1);
  h.on_ui([&] { ::SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, TRUE), 0); });
  h.on_ui([&] { ::SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, FALSE), 0); });
  EXPECT_EQ(focused(), before + 1);
}

// What a user sees when the engine cannot be set up: the task dialog with its
// link for a missing runtime, an error box with the error for anything else.
TEST(Win32Shell, SetupFailuresAreShownToTheUser) {
  using lumo::platform::EngineError;
  using lumo::platform::EngineFailure;
  std::vector<std::pair<std::string, std::string>> dialogs, boxes;
  lumo::platform::windows::SetupDialogs shown;
  shown.runtime_missing = [&](const std::string& t, const std::string& x) { dialogs.emplace_back(t, x); };
  shown.error = [&](const std::string& t, const std::string& x) { boxes.emplace_back(t, x); };
  lumo::platform::windows::tell_setup_failure({EngineFailure::RuntimeMissing, "no WebView2 Runtime is installed"},
                                              shown);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Error");
  EXPECT_EQ(dialogs[0].second,
            "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from <A "
            "HREF=\"https://developer.microsoft.com/en-us/microsoft-edge/webview2/\">https://"
            "developer.microsoft.com/en-us/microsoft-edge/webview2/</A>\n\nYou may have it installed on another user "
            "account, but it is not available for this one.");
  EXPECT_TRUE(boxes.empty());
  lumo::platform::windows::tell_setup_failure({EngineFailure::Other, "the user data folder is locked"}, shown);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (std::pair<std::string, std::string>{
                          "Orkano Lumo", "Failed to setup app: window: the user data folder is locked"}));
  EXPECT_EQ(dialogs.size(), 1u);
}

// What the queries answer is checked against what the test set up or what
// another part of the system reports, never against the calls they make.
TEST(Win32Shell, WindowQueries) {
  Win32Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  const auto q = [&](const std::string& op, const nlohmann::json& args = nlohmann::json::object()) {
    return h.on_ui([&] { return h.shell().window_call("main", op, args); });
  };
  const UINT dpi = ::GetDpiForWindow(hwnd);
  EXPECT_EQ(q("window.title").value(), "Orkano Lumo");
  // The test places the window (the null display driver's screen may be
  // smaller than the configured size) and the answers follow.
  RECT placed{0, 0, 900, 640};  // above the smallest the window allows
  ::AdjustWindowRectExForDpi(&placed, static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE)), FALSE, 0, dpi);
  const long outer_width = placed.right - placed.left, outer_height = placed.bottom - placed.top;
  h.on_ui([&] { ::SetWindowPos(hwnd, nullptr, 37, 41, outer_width, outer_height, SWP_NOZORDER | SWP_NOACTIVATE); });
  EXPECT_EQ(q("window.inner_size").value(), (nlohmann::json{{"width", 900}, {"height", 640}}));
  EXPECT_EQ(q("webview.size").value(), (nlohmann::json{{"width", 900}, {"height", 640}}));
  EXPECT_EQ(q("window.outer_size").value(), (nlohmann::json{{"width", outer_width}, {"height", outer_height}}));
  EXPECT_EQ(q("window.outer_position").value(), (nlohmann::json{{"x", 37}, {"y", 41}}));
  EXPECT_EQ(q("window.scale_factor").value(), dpi / 96.0);
  EXPECT_EQ(q("window.is_resizable").value(), true);
  EXPECT_EQ(q("window.is_maximizable").value(), true);
  EXPECT_EQ(q("window.is_decorated").value(), true);
  EXPECT_EQ(q("window.is_closable").value(), true);
  EXPECT_EQ(q("window.is_visible").value(), true);
  EXPECT_EQ(q("window.is_always_on_top").value(), false);
  EXPECT_EQ(q("window.is_maximized").value(), false);
  // The primary monitor holds the origin and has the screen's size.
  const auto primary = q("window.primary_monitor").value();
  EXPECT_EQ(primary.at("position"), (nlohmann::json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(primary.at("size"),
            (nlohmann::json{{"width", ::GetSystemMetrics(SM_CXSCREEN)}, {"height", ::GetSystemMetrics(SM_CYSCREEN)}}));
  EXPECT_EQ(q("window.available_monitors").value().size(), static_cast<std::size_t>(::GetSystemMetrics(SM_CMONITORS)));
  // Arguments that are no coordinates read as the origin.
  EXPECT_EQ(q("window.monitor_from_point", {{"x", "not a number"}, {"y", 1e300}}).value(), primary);
  EXPECT_EQ(q("window.monitor_from_point", {{"x", -100000}, {"y", -100000}}).value(), nullptr);
  ASSERT_TRUE(q("window.toggle_maximize").ok());
  EXPECT_EQ(q("window.is_maximized").value(), true);
  EXPECT_TRUE(::IsZoomed(hwnd));
  ASSERT_TRUE(q("window.toggle_maximize").ok());
  EXPECT_EQ(q("window.is_maximized").value(), false);
  EXPECT_FALSE(::IsZoomed(hwnd));
  ASSERT_TRUE(q("webview.toggle_devtools").ok());
  EXPECT_EQ(h.on_ui([&] { return h.view().devtools; }), 1);
  EXPECT_EQ(q("window.list").value(), nlohmann::json::array({"main"}));
  EXPECT_EQ(q("webview.list").value(), nlohmann::json::parse(R"([{"label":"main","windowLabel":"main"}])"));
  EXPECT_EQ(q("window.activity_name").error(), "this operation is only available on mobile");
  EXPECT_EQ(q("window.fly").error(), "unknown window operation window.fly");
  EXPECT_EQ(h.on_ui([&] { return h.shell().window_call("nope", "window.title", {}); }).error(), "window not found");
  // navigate() to a window that does not exist fails at once.
  EXPECT_FALSE(h.shell().navigate("nope", "http://127.0.0.1:1/"));
}

// The icon sides at each scale a user meets, from 100 % to 250 %: the
// standard 32 and 16 pixels scaled, as the system's metrics give them. The
// program's icon group holds an image of exactly the small side at every
// scale but 175 %, and of the big side up to 200 %.
TEST(Win32Shell, IconSidesAtEachScale) {
  struct Case {
    UINT dpi;
    int big, small;
  };
  const Case cases[] = {{96, 32, 16}, {120, 40, 20}, {144, 48, 24}, {168, 56, 28}, {192, 64, 32}, {240, 80, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    const auto pure = lumo::platform::windows::icon_sides_for_dpi(c.dpi, nullptr);
    EXPECT_EQ(pure.big, c.big);
    EXPECT_EQ(pure.small, c.small);
    // The system's own answer where it scales its metrics (Windows 10 and
    // 11 do; a system that answers the same at every DPI is not asked).
    if (::GetSystemMetricsForDpi(SM_CXICON, 240) != ::GetSystemMetricsForDpi(SM_CXICON, 96)) {
      const auto system = lumo::platform::windows::icon_sides_for_dpi(c.dpi);
      EXPECT_EQ(system.big, c.big);
      EXPECT_EQ(system.small, c.small);
    }
  }
  // A metric the system does not have for a DPI falls back to the scaled size.
  const auto none = lumo::platform::windows::icon_sides_for_dpi(120, [](int, UINT) { return 0; });
  EXPECT_EQ(none.big, 40);
  EXPECT_EQ(none.small, 20);
}

// The window's icons are made for its DPI, and made again for the new one
// when the window moves to a monitor of another scale (this program carries
// the product's icon group, as orkano-lumo.exe does).
TEST(Win32Shell, TheWindowIconFollowsTheWindowsDpi) {
  Win32Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  const auto side = [&](WPARAM kind) {
    const auto icon = reinterpret_cast<HICON>(h.on_ui([&] { return ::SendMessageW(hwnd, WM_GETICON, kind, 0); }));
    if (!icon) return 0;
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return -1;
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    return static_cast<int>(bitmap.bmWidth);
  };
  const auto now = lumo::platform::windows::icon_sides_for_dpi(::GetDpiForWindow(hwnd));
  EXPECT_EQ(side(ICON_BIG), now.big);
  EXPECT_EQ(side(ICON_SMALL), now.small);
  for (const UINT dpi : {120u, 240u, 96u}) {
    SCOPED_TRACE(dpi);
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    h.on_ui([&] { ::SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r)); });
    const auto want = lumo::platform::windows::icon_sides_for_dpi(dpi, nullptr);
    EXPECT_EQ(side(ICON_BIG), want.big);
    EXPECT_EQ(side(ICON_SMALL), want.small);
  }
}

}  // namespace
