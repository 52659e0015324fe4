// The Win32 menus and notify icons with a real window of the test's own, as
// far as Wine's user32 and shell32 go.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "platform/desktop/menus.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/windows/base/win32_accelerators.hpp"
#include "platform/windows/desktop/win32_menu_build.hpp"

namespace {

using lumo::platform::MenuEntry;

void pump(int ms = 50) {
  const DWORD end = GetTickCount() + ms;
  MSG msg;
  do {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  } while (GetTickCount() < end);
}

struct TestWindow {
  HWND hwnd = nullptr;
  TestWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LumoDesktopTest";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"Orkano Lumo", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 40, 640, 480,
                           nullptr, nullptr, wc.hInstance, nullptr);
  }
  ~TestWindow() { DestroyWindow(hwnd); }
};

MenuEntry item(std::uint64_t id, const char* text, MenuEntry::Kind kind = MenuEntry::Kind::Normal) {
  MenuEntry e;
  e.id = id;
  e.text = text;
  e.kind = kind;
  return e;
}

TEST(Win32Menus, MenuBarShowsTheEntriesAndReportsTheChosenOne) {
  TestWindow w;
  ASSERT_TRUE(w.hwnd);
  auto host = lumo::platform::create_menu_host();
  auto sub = item(8, "File", MenuEntry::Kind::Submenu);
  auto follow = item(9, "Follow", MenuEntry::Kind::Check);
  follow.checked = true;
  auto off = item(10, "Off");
  off.enabled = false;
  off.accelerator = "CmdOrCtrl+Shift+O";
  sub.children = {follow, item(0, "", MenuEntry::Kind::Separator), off};
  const std::vector<MenuEntry> entries{item(7, "Run & stop"), sub};
  std::vector<std::uint64_t> chosen;
  ASSERT_TRUE(host->set_window_menu(w.hwnd, &entries, [&](std::uint64_t id) { chosen.push_back(id); }));

  HMENU bar = GetMenu(w.hwnd);
  ASSERT_TRUE(bar);
  EXPECT_EQ(host->window_menu_items(w.hwnd),
            (std::vector<std::pair<std::uint64_t, std::string>>{{7, "Run & stop"}, {8, "File"}}));
  HMENU file = GetSubMenu(bar, 1);
  ASSERT_TRUE(file);
  EXPECT_EQ(GetMenuItemCount(file), 3);
  EXPECT_TRUE(GetMenuState(file, 0, MF_BYPOSITION) & MF_CHECKED);
  EXPECT_TRUE(GetMenuState(file, 1, MF_BYPOSITION) & MF_SEPARATOR);
  EXPECT_TRUE(GetMenuState(file, 2, MF_BYPOSITION) & MF_GRAYED);
  wchar_t text[64] = {};
  GetMenuStringW(file, 2, text, 63, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), L"Off\tCtrl+Shift+O");

  // The window gets WM_COMMAND for a chosen item, as from a click.
  SendMessageW(w.hwnd, WM_COMMAND, MAKEWPARAM(GetMenuItemID(bar, 0), 0), 0);
  SendMessageW(w.hwnd, WM_COMMAND, MAKEWPARAM(GetMenuItemID(file, 0), 0), 0);
  pump();
  EXPECT_EQ(chosen, (std::vector<std::uint64_t>{7, 9}));

  // Replaced, then taken away.
  const std::vector<MenuEntry> other{item(11, "Only")};
  ASSERT_TRUE(host->set_window_menu(w.hwnd, &other, [](std::uint64_t) {}));
  EXPECT_EQ(host->window_menu_items(w.hwnd).at(0).second, "Only");
  ASSERT_TRUE(host->set_window_menu(w.hwnd, nullptr, {}));
  EXPECT_FALSE(GetMenu(w.hwnd));
}

// Posts a key press to the window and runs the loop as the shell's host
// does: accelerators first, then the usual translation and dispatch.
bool press(HWND hwnd, UINT vk, bool ctrl) {
  BYTE keys[256] = {};
  GetKeyboardState(keys);
  keys[VK_CONTROL] = ctrl ? 0x80 : 0;
  SetKeyboardState(keys);
  PostMessageW(hwnd, WM_KEYDOWN, vk, 1);
  bool translated = false;
  const DWORD end = GetTickCount() + 100;
  MSG msg;
  do {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (lumo::platform::windows::translate_window_accelerator(msg)) {
        translated = true;
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  } while (GetTickCount() < end);
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
  return translated;
}

TEST(Win32Menus, AcceleratorsOfTheMenuBarRunTheirItems) {
  // The table: the page's items with their keys; not the edit items' (their
  // keys stay with the page), not an accelerator Windows cannot have.
  auto run = item(7, "Run");
  run.accelerator = "CmdOrCtrl+R";
  auto refresh = item(8, "Refresh", MenuEntry::Kind::Check);
  refresh.accelerator = "F5";
  auto off = item(9, "Off");
  off.accelerator = "F6";
  off.enabled = false;
  auto super = item(10, "Super");
  super.accelerator = "Super+K";
  auto copy = item(11, "", MenuEntry::Kind::Predefined);
  copy.predefined = lumo::platform::Predefined::Copy;
  const std::vector<MenuEntry> entries{run, refresh, off, super, copy};
  auto built = lumo::platform::windows::build_win32_menu(entries, true);
  ASSERT_TRUE(built.table);
  std::vector<std::tuple<int, int, std::uint64_t>> table;
  for (const ACCEL& a : built.accelerators) table.emplace_back(a.fVirt, a.key, built.commands.at(a.cmd).id);
  EXPECT_EQ(table, (std::vector<std::tuple<int, int, std::uint64_t>>{
                       {FVIRTKEY | FCONTROL, 'R', 7}, {FVIRTKEY, VK_F5, 8}, {FVIRTKEY, VK_F6, 9}}));
  built.destroy();

  TestWindow w;
  ASSERT_TRUE(w.hwnd);
  auto host = lumo::platform::create_menu_host();
  std::vector<std::uint64_t> chosen;
  ASSERT_TRUE(host->set_window_menu(w.hwnd, &entries, [&](std::uint64_t id) { chosen.push_back(id); }));
  // Keys through the window's loop.
  EXPECT_TRUE(press(w.hwnd, VK_F5, false));
  EXPECT_TRUE(press(w.hwnd, 'R', true));
  EXPECT_FALSE(press(w.hwnd, 'R', false));
  EXPECT_FALSE(press(w.hwnd, 'C', true));
  EXPECT_EQ(chosen, (std::vector<std::uint64_t>{8, 7}));
  // Keys from inside a web view, which the loop never sees: a disabled item's
  // key is taken and runs nothing.
  chosen.clear();
  EXPECT_TRUE(lumo::platform::windows::run_window_accelerator(w.hwnd, 'R', true, false, false));
  EXPECT_FALSE(lumo::platform::windows::run_window_accelerator(w.hwnd, 'R', true, true, false));
  EXPECT_FALSE(lumo::platform::windows::run_window_accelerator(w.hwnd, 'C', true, false, false));
  EXPECT_TRUE(lumo::platform::windows::run_window_accelerator(w.hwnd, VK_F6, false, false, false));
  pump();
  EXPECT_EQ(chosen, std::vector<std::uint64_t>{7});
  // Without the menu bar the keys are the page's again.
  ASSERT_TRUE(host->set_window_menu(w.hwnd, nullptr, {}));
  EXPECT_FALSE(press(w.hwnd, VK_F5, false));
  EXPECT_FALSE(lumo::platform::windows::run_window_accelerator(w.hwnd, 'R', true, false, false));
}

// The popup is modal: a timer looks at it while it is open, asks for another
// one (as a page's next call can, run by the menu's own loop) and picks its
// second item with the keyboard.
struct PopupProbe {
  static inline RECT seen{};
  static inline bool found = false;
  static inline int ticks = 0;
  static inline std::function<void()> while_open;
  static void CALLBACK tick(HWND hwnd, UINT, UINT_PTR id, DWORD) {
    HWND menu = FindWindowW(L"#32768", nullptr);
    if (menu && IsWindowVisible(menu) && !found) {
      found = GetWindowRect(menu, &seen) != FALSE;
      if (while_open) while_open();
      for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) {
        PostMessageW(hwnd, WM_KEYDOWN, key, 0);
        PostMessageW(hwnd, WM_KEYUP, key, 0xC0000000);
      }
    }
    if (++ticks > 40) {
      KillTimer(hwnd, id);
      EndMenu();
    }
  }
};

TEST(Win32Menus, PopupOpensAtThePointAndReportsTheChoice) {
  TestWindow w;
  ASSERT_TRUE(w.hwnd);
  auto host = lumo::platform::create_menu_host();
  const std::vector<MenuEntry> entries{item(21, "Copy link"), item(22, "Inspect")};
  std::vector<std::uint64_t> chosen;
  std::optional<lumo::Result<void>> second;
  PopupProbe::while_open = [&] { second = host->popup(w.hwnd, entries, std::nullopt, [&](std::uint64_t) {}); };
  SetTimer(w.hwnd, 1, 100, &PopupProbe::tick);
  ASSERT_TRUE(host->popup(w.hwnd, entries, std::pair(30, 20), [&](std::uint64_t id) { chosen.push_back(id); }));
  KillTimer(w.hwnd, 1);
  PopupProbe::while_open = nullptr;
  pump();
  ASSERT_TRUE(PopupProbe::found) << "no popup menu window was seen";
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok()) << "a second menu opened over the first";
  EXPECT_EQ(second->error(), "a menu is open already");
  POINT at{30, 20};
  ClientToScreen(w.hwnd, &at);
  EXPECT_LE(std::abs(PopupProbe::seen.left - at.x), 2);
  EXPECT_LE(std::abs(PopupProbe::seen.top - at.y), 2);
  EXPECT_EQ(chosen, (std::vector<std::uint64_t>{22}));
}

// An item's icon is drawn at the small-icon side of the DPI the menu shows
// at (its monitor's), from a page image kept larger; 0 is the system's DPI.
TEST(Win32Menus, ItemIconsAreMadeForTheMenusDpi) {
  auto image = std::make_shared<lumo::platform::Image>();
  image->width = image->height = 64;
  image->rgba.assign(64 * 64 * 4, 0xff);
  MenuEntry with_icon = item(31, "Open");
  with_icon.icon = image;
  for (const UINT dpi : {0u, 96u, 120u, 144u, 240u}) {
    SCOPED_TRACE(dpi);
    auto built = lumo::platform::windows::build_win32_menu({with_icon}, false, dpi);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_BITMAP;
    ASSERT_TRUE(GetMenuItemInfoW(built.menu, 0, TRUE, &info));
    BITMAP bitmap{};
    ASSERT_TRUE(GetObjectW(info.hbmpItem, sizeof bitmap, &bitmap));
    const int want = MulDiv(16, static_cast<int>(dpi ? dpi : GetDpiForSystem()), USER_DEFAULT_SCREEN_DPI);
    EXPECT_EQ(bitmap.bmWidth, want);
    EXPECT_EQ(bitmap.bmHeight, want);
    built.destroy();
  }
}

TEST(Win32Tray, NotifyIconIsAddedChangedAndRemoved) {
  auto host = lumo::platform::create_tray_host();
  lumo::platform::TrayState state;
  auto image = std::make_shared<lumo::platform::Image>();
  image->width = image->height = 2;
  image->rgba.assign(16, 200);
  state.icon = image;
  state.tooltip = "Idle";
  std::vector<lumo::platform::TrayClick> clicks;
  ASSERT_TRUE(host->create(1, state, [&](lumo::platform::TrayClick c) { clicks.push_back(c); }, {}));
  // Wine without its desktop's tray refuses the icon; it is still held and
  // changed, and added when a tray appears.
  const bool shown = host->shown(1);
  std::printf("notify icon shown by this system's tray: %s\n", shown ? "yes" : "no");
  state.tooltip = "Working…";
  state.visible = false;
  EXPECT_TRUE(host->update(1, state));
  EXPECT_FALSE(host->shown(1));
  state.visible = true;
  EXPECT_TRUE(host->update(1, state));
  EXPECT_EQ(host->shown(1), shown);  // back in the tray, where there is one
  EXPECT_FALSE(host->update(2, state));
  EXPECT_FALSE(host->create(1, state, {}, {}));
  host->remove(1);
  EXPECT_FALSE(host->shown(1));
  EXPECT_FALSE(host->update(1, state));
}

}  // namespace
