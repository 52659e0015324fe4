// Tray icons on Windows: Shell_NotifyIconW, with a hidden window of our own
// that receives the icons' mouse messages and owns their menus.
#include <windows.h>
#include <shellapi.h>

#include <map>

#include "platform/desktop/tray.hpp"
#include "platform/windows/base/icon_sides.hpp"
#include "platform/windows/base/loop_queue.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/desktop/win32_menu_build.hpp"

namespace lumo::platform {
namespace {

// Set as uCallbackMessage in apply and matched in proc. WM_APP and up is the range Windows leaves
// to programs, so no system message can be mistaken for it.
constexpr UINT kTrayMessage = WM_APP + 0x31;

// Callers name an icon by key, while the shell names it by window and uid; icons_ joins the two.
// create and update both go through apply, which brings the shell in line with a TrayState. Mouse
// messages come back through proc to on_mouse, which posts the callers' functions to later_
// instead of calling them inside the window procedure.
class Win32TrayHost final : public TrayHost {
 public:
  Win32TrayHost() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Win32TrayHost::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"LumoTrayHost";
    RegisterClassW(&wc);
    // A hidden top-level window: a menu's owner must be able to come to the front.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    // Messages sent while the window is being created find no host in proc and get the default
    // handling.
    if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  }

  // Icons go before the window, because NIM_DELETE names an icon by its window handle. Each remove
  // erases its entry, which ends the loop.
  ~Win32TrayHost() override {
    while (!icons_.empty()) remove(icons_.begin()->first);
    if (window_) DestroyWindow(window_);
  }

  Result<void> create(std::uint64_t key, const TrayState& state, std::function<void(TrayClick)> clicked,
                      MenuChosen chosen) override {
    if (!window_) return fail("the tray host has no window");
    if (icons_.count(key)) return fail("a tray icon with that key exists");
    Icon icon;
    // The counter is not wound back on removal, so a late mouse message for a removed icon does
    // not reach a newer one.
    icon.uid = next_uid_++;
    icon.clicked = std::move(clicked);
    icon.chosen = std::move(chosen);
    // Elements of a std::map stay where they are when others are added or erased, so the reference
    // holds through apply.
    auto& stored = icons_[key] = std::move(icon);
    // The result is success even if the shell refuses the icon; shown tells whether it was added.
    apply(stored, state, true);
    return {};
  }

  Result<void> update(std::uint64_t key, const TrayState& state) override {
    const auto it = icons_.find(key);
    if (it == icons_.end()) return fail("no tray icon with that key");
    apply(it->second, state, false);
    return {};
  }

  // An unknown key is ignored. The shell lets go of the icon first, then the image and the menu it
  // used are destroyed.
  void remove(std::uint64_t key) override {
    const auto it = icons_.find(key);
    if (it == icons_.end()) return;
    NOTIFYICONDATAW data = base(it->second);
    if (it->second.added) Shell_NotifyIconW(NIM_DELETE, &data);
    if (it->second.hicon) DestroyIcon(it->second.hicon);
    it->second.menu.destroy();
    icons_.erase(it);
  }

  bool shown(std::uint64_t key) override {
    const auto it = icons_.find(key);
    return it != icons_.end() && it->second.added;
  }

 private:
  struct Icon {
    UINT uid = 0;
    bool added = false;
    HICON hicon = nullptr;
    int side = 0;  // of hicon
    TrayState state;
    windows::BuiltMenu menu;
    std::function<void(TrayClick)> clicked;
    MenuChosen chosen;
  };

  NOTIFYICONDATAW base(const Icon& icon) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = icon.uid;
    return data;
  }

  // The DPI of the monitor the notification area is on (the taskbar's).
  static UINT tray_dpi() {
    // The taskbar is found by its window class; with no taskbar the system DPI stands in.
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    RECT r{};
    if (!taskbar || !GetWindowRect(taskbar, &r)) return GetDpiForSystem();
    // The centre decides the monitor: a taskbar from (0, 1040) to (1920, 1080) gives (960, 1060).
    // Adding half the size to left and top also works for monitors with negative coordinates.
    return windows::dpi_at({r.left + (r.right - r.left) / 2, r.top + (r.bottom - r.top) / 2});
  }

  // Keeps the image when it can but rebuilds the menu every time, so command ids from an earlier
  // menu must not be kept across a call.
  void apply(Icon& icon, const TrayState& state, bool fresh) {
    const UINT dpi = tray_dpi();
    const int side = windows::icon_sides_for_dpi(dpi).small;
    // The side is compared as well because the taskbar may have moved to a monitor with another
    // DPI since the last call.
    if (fresh || state.icon != icon.state.icon || side != icon.side) {
      if (icon.hicon) DestroyIcon(icon.hicon);
      icon.hicon = state.icon ? windows::icon_from_image(*state.icon, side)
                              // The program's own icon, from its group's image for this size.
                              : static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512),
                                                              IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
      icon.side = side;
    }
    // Stored only after the comparison above, which needs the previous image.
    icon.state = state;
    icon.menu.destroy();
    if (state.menu) icon.menu = windows::build_win32_menu(*state.menu, false, dpi);
    NOTIFYICONDATAW data = base(icon);
    // Hidden is taken away and added again: NIS_HIDDEN is not honoured by
    // every tray (Wine's ignores it).
    if (!state.visible) {
      // With added cleared, the next visible state goes to NIM_ADD, not NIM_MODIFY.
      if (icon.added) Shell_NotifyIconW(NIM_DELETE, &data);
      icon.added = false;
      return;
    }
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon.hicon ? icon.hicon : LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    const std::wstring tip = windows::to_wide(state.tooltip);
    // base zeroed szTip and one place is held back, so a long tooltip is cut but still terminated:
    // of 128 characters at most 127 are written.
    wcsncpy(data.szTip, tip.c_str(), sizeof data.szTip / sizeof data.szTip[0] - 1);
    // A failed modify falls through to an add, which covers a shell that no longer knows the icon.
    // If the add fails too, added is false and the next update tries again.
    if (icon.added && Shell_NotifyIconW(NIM_MODIFY, &data)) return;
    icon.added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }

  Icon* by_uid(UINT uid, std::uint64_t* key = nullptr) {
    for (auto& [k, icon] : icons_)
      if (icon.uid == uid) {
        if (key) *key = k;
        return &icon;
      }
    return nullptr;
  }

  // A left double click arrives as button up, double click, button up, so clicked runs three times
  // and only the second has double_click set.
  void on_mouse(UINT uid, UINT message) {
    std::uint64_t key = 0;
    Icon* icon = by_uid(uid, &key);
    if (!icon) return;
    TrayClick click;
    switch (message) {
      case WM_LBUTTONUP: click.button = TrayButton::Left; break;
      case WM_RBUTTONUP: click.button = TrayButton::Right; break;
      case WM_MBUTTONUP: click.button = TrayButton::Middle; break;
      case WM_LBUTTONDBLCLK:
        click.button = TrayButton::Left;
        click.double_click = true;
        break;
      default: return;
    }
    POINT at{};
    GetCursorPos(&at);
    click.x = at.x;
    click.y = at.y;
    const bool menu =
        icon->menu.menu && !click.double_click &&
        (click.button == TrayButton::Right || (click.button == TrayButton::Left && icon->state.menu_on_left_click));
    if (menu) {
      // Without this the menu would stay open when the user clicks outside it.
      SetForegroundWindow(window_);
      // TPM_RETURNCMD makes the call return the chosen id, or 0 when the menu is dismissed. It
      // runs a message loop of its own until then, so other calls into this host can happen
      // meanwhile.
      const UINT command = static_cast<UINT>(
          TrackPopupMenuEx(icon->menu.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x,
                           at.y, window_, nullptr));
      // The customary companion of SetForegroundWindow for tray menus: a harmless message that
      // makes the menu's owner finish its task switch, so the next menu does not vanish at once.
      PostMessageW(window_, WM_NULL, 0, 0);
      icon = by_uid(uid);  // the icon may have gone while the menu was open
      if (icon && command) {
        const MenuChosen chosen = icon->chosen;
        windows::BuiltMenu& built = icon->menu;
        // Only the entry is needed; the menu may be rebuilt by what runs.
        windows::BuiltMenu one;
        if (const auto it = built.commands.find(command); it != built.commands.end())
          one.commands.emplace(command, it->second);
        // Everything is captured by value, so the command still runs if the icon is removed first.
        later_.post([one, command, chosen] { windows::run_win32_command(one, command, nullptr, chosen); });
      }
    }
    // Posted whether or not a menu was shown. The icon is looked up again by key, and the click is
    // dropped if it has been removed by then.
    later_.post([this, key, click] {
      const auto it = icons_.find(key);
      if (it != icons_.end() && it->second.clicked) it->second.clicked(click);
    });
  }

  // Explorer restarted: every icon must be added again.
  void add_all_again() {
    for (auto& [key, icon] : icons_) {
      icon.added = false;
      // A copy, because apply assigns its argument to icon.state and would otherwise be handed
      // that same object.
      TrayState state = icon.state;
      apply(icon, state, false);
    }
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* host = reinterpret_cast<Win32TrayHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (host && msg == kTrayMessage) {
      host->on_mouse(static_cast<UINT>(wp), static_cast<UINT>(lp));
      return 0;
    }
    // The id is 0 if registering it failed, and 0 is also WM_NULL, which on_mouse posts; the last
    // test keeps that from adding every icon again.
    if (host && msg == host->taskbar_created_ && msg != 0) {
      host->add_all_again();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND window_ = nullptr;
  windows::LoopQueue later_;
  UINT taskbar_created_ = 0;
  UINT next_uid_ = 1;
  std::map<std::uint64_t, Icon> icons_;
};

}  // namespace

std::unique_ptr<TrayHost> create_tray_host() { return std::make_unique<Win32TrayHost>(); }

}  // namespace lumo::platform
