// The WebView2 adapter's view: keys inside it, the focus, bounds and
// visibility following the window, and the browser settings and menu.
#include "windows/webview2_adapter/run.hpp"

namespace {

using namespace lumo::wv2test;

// A key pressed inside the view reaches the window's menu accelerators.
TEST(WebView2Adapter, AnAcceleratorInsideTheViewRunsItsMenuItem) {
  ShellRun run;
  run.start();
  run.settle();
  const HWND hwnd = run.hwnd();
  constexpr WORD kCommand = 0x4242;
  // F7 on the window's menu bar, as the menus service would set it up.
  ACCEL accel{FVIRTKEY, VK_F7, kCommand};
  HACCEL table = ::CreateAcceleratorTableW(&accel, 1);
  static std::atomic<int> commands{0};
  commands = 0;
  run.on_ui([&] {
    lumo::platform::windows::set_window_accelerators(hwnd, table);
    ::SetWindowSubclass(
        hwnd,
        [](HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) -> LRESULT {
          if (msg == WM_COMMAND && LOWORD(wp) == kCommand) ++commands;
          return ::DefSubclassProc(h, msg, wp, lp);
        },
        1, 0);
  });
  const auto f7 = run.on_ui([] { return runtime().key(0, VK_F7); });
  const auto f8 = run.on_ui([] { return runtime().key(0, VK_F8); });
  run.settle();
  EXPECT_TRUE(run.on_ui([&] { return runtime().key_handled(f7); }));
  EXPECT_FALSE(run.on_ui([&] { return runtime().key_handled(f8); }));
  EXPECT_EQ(commands.load(), 1);
  run.on_ui([&] { lumo::platform::windows::set_window_accelerators(hwnd, nullptr); });
  ::DestroyAcceleratorTable(table);
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// The keyboard focus goes into the view's own window whenever the user comes
// back to the window: after another window had it, and after a restore.
// Minimised, the view is hidden and keeps its size; moved, it is told.
TEST(WebView2Adapter, FocusBoundsAndVisibilityFollowTheWindow) {
  ShellRun run;
  run.start();
  run.settle();
  const HWND hwnd = run.hwnd();
  const HWND child = run.view().child;
  ASSERT_TRUE(child);
  const auto focus = [&] { return run.on_ui([] { return ::GetFocus(); }); };

  // Another window of this thread takes the focus, then the window is activated again.
  const HWND other = run.on_ui([] {
    return ::CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200, nullptr, nullptr,
                             nullptr, nullptr);
  });
  run.on_ui([&] { ::SetActiveWindow(other); });
  run.on_ui([&] {
    ::SetForegroundWindow(hwnd);
    ::SetActiveWindow(hwnd);
  });
  run.settle();
  EXPECT_EQ(focus(), child);
  // The window itself is given the focus (as the system does after a dialog).
  run.on_ui([&] { ::SetFocus(hwnd); });
  run.settle();
  EXPECT_EQ(focus(), child);

  const auto before = run.view();
  run.on_ui([&] { ::ShowWindow(hwnd, SW_MINIMIZE); });
  run.settle();
  auto v = run.view();
  EXPECT_FALSE(v.visible);
  for (const RECT& r : v.bounds_history) EXPECT_GT(r.right - r.left, 0) << "a 0 x 0 view";
  EXPECT_EQ(v.bounds.right, before.bounds.right);
  run.on_ui([&] {
    ::ShowWindow(hwnd, SW_RESTORE);
    ::SetActiveWindow(hwnd);
  });
  run.settle();
  v = run.view();
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.bounds.right, before.bounds.right);
  EXPECT_EQ(focus(), child);

  const int notices = v.position_notices;
  run.on_ui([&] { ::SetWindowPos(hwnd, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER); });
  run.settle();
  EXPECT_GT(run.view().position_notices, notices);
  run.on_ui([&] { ::DestroyWindow(other); });
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// The adapter on its own, with the features a release build gives it: the
// browser's extras off, and a right click that still offers the editing
// entries of the menu (and nothing else).
TEST(WebView2Adapter, TheReleaseSettingsAndTheFilteredMenu) {
  for (const int level : {22, 4}) {
    SCOPED_TRACE(level);
    Config config;
    config.webview_level = level;
    runtime().reset(config);
    std::vector<std::string> left;
    std::map<std::string, BOOL> settings, after_devtools;
    int devtools_opened = 0;
    std::thread ui([&] {
      auto host = lumo::platform::windows::make_win32_host();
      WindowSettings ws = lumo::app::shell_config().window;
      ws.visible = false;
      auto window = host->create_window(ws, {});
      ASSERT_TRUE(window.ok());
      auto engine = lumo::platform::windows::make_webview2_engine();
      lumo::platform::EngineOptions options;
      options.user_data_folder = "profile";
      ASSERT_FALSE(engine->start(options).has_value());
      lumo::platform::ViewSettings vs;
      vs.features = {false, false, false, false, false};
      std::unique_ptr<lumo::platform::EngineView> view;
      engine->create_view(window.value()->native(), vs, {},
                          [&](std::unique_ptr<lumo::platform::EngineView> v, auto) { view = std::move(v); });
      while (!view) host->pump(10ms);
      const auto step = runtime().context_menu(0, {"back", "separator", "cut", "copy", "paste", "separator",
                                                   "selectAll", "separator", "print", "inspectElement"});
      while (!runtime().idle()) host->pump(10ms);
      left = runtime().menu_left(step);
      settings = runtime().view(0).settings;
      // The granted call opens them all the same.
      view->toggle_devtools();
      while (!runtime().idle()) host->pump(10ms);
      after_devtools = runtime().view(0).settings;
      devtools_opened = runtime().view(0).devtools_opened;
      view->close();
      engine->wait_for_exit(std::chrono::steady_clock::now() + 2s);
    });
    ui.join();
    EXPECT_FALSE(settings["AreDevToolsEnabled"]);
    EXPECT_FALSE(settings["IsStatusBarEnabled"]);
    EXPECT_FALSE(settings["IsZoomControlEnabled"]);
    if (level >= 11) {
      EXPECT_TRUE(settings["AreDefaultContextMenusEnabled"]);
      EXPECT_THAT(left, testing::ElementsAre("cut", "copy", "paste", "separator", "selectAll"));
    } else {
      // No ContextMenuRequested to filter with: no menu at all.
      EXPECT_FALSE(settings["AreDefaultContextMenusEnabled"]);
      EXPECT_THAT(left, testing::IsEmpty());
    }
    EXPECT_FALSE(settings.count("AreBrowserAcceleratorKeysEnabled") && settings["AreBrowserAcceleratorKeysEnabled"]);
    EXPECT_TRUE(after_devtools["AreDevToolsEnabled"]);
    EXPECT_EQ(devtools_opened, 1);
    EXPECT_THAT(runtime().finish(), testing::IsEmpty());
  }
}

}  // namespace
