// Menus on Win32: the window's menu bar (SetMenu) and popups
// (TrackPopupMenuEx). Commands from the menu bar reach us through a subclass
// of the window, whatever window procedure the shell gave it.
#include <windows.h>
#include <commctrl.h>

#include <map>

#include "platform/base/os_error.hpp"
#include "platform/desktop/menus.hpp"
#include "platform/windows/base/icon_sides.hpp"
#include "platform/windows/base/loop_queue.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/base/win32_accelerators.hpp"
#include "platform/windows/desktop/win32_menu_build.hpp"

namespace lumo::platform {
namespace {

using windows::BuiltMenu;

constexpr UINT_PTR kSubclassId = 0x4C4D;  // "LM"

class Win32MenuHost final : public MenuHost {
 public:
  ~Win32MenuHost() override {
    for (auto& [hwnd, bar] : bars_) {
      RemoveWindowSubclass(hwnd, &Win32MenuHost::subclass, kSubclassId);
      windows::set_window_accelerators(hwnd, nullptr);
      if (IsWindow(hwnd) && GetMenu(hwnd) == bar.built.menu) SetMenu(hwnd, nullptr);
      bar.built.destroy();
    }
  }

  Result<void> popup(NativeWindow native, const std::vector<MenuEntry>& entries,
                     std::optional<std::pair<int, int>> where, MenuChosen chosen) override {
    HWND hwnd = static_cast<HWND>(native);
    if (!hwnd || !IsWindow(hwnd)) return fail("the window is not there");
    // The menu's own loop runs the program's messages while it is open, a
    // page's next call among them: one menu at a time.
    if (tracking_) return fail("a menu is open already");
    POINT at{};
    if (where) {
      at = {where->first, where->second};
      ClientToScreen(hwnd, &at);
    } else {
      GetCursorPos(&at);
    }
    // Its icons for the monitor it opens on.
    auto built = std::make_shared<BuiltMenu>(windows::build_win32_menu(entries, false, windows::dpi_at(at)));
    // The menu closes when the user clicks elsewhere only if its owner is in front.
    SetForegroundWindow(hwnd);
    tracking_ = true;
    const UINT command = static_cast<UINT>(
        TrackPopupMenuEx(built->menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_LEFTALIGN | TPM_TOPALIGN,
                         at.x, at.y, hwnd, nullptr));
    tracking_ = false;
    PostMessageW(hwnd, WM_NULL, 0, 0);
    later_.post([built, command, hwnd, chosen = std::move(chosen)] {
      if (command) windows::run_win32_command(*built, command, hwnd, chosen);
      built->destroy();
    });
    return {};
  }

  Result<void> set_window_menu(NativeWindow native, const std::vector<MenuEntry>* entries, MenuChosen chosen) override {
    HWND hwnd = static_cast<HWND>(native);
    if (!hwnd || !IsWindow(hwnd)) return fail("the window is not there");
    auto it = bars_.find(hwnd);
    if (!entries) {
      if (it == bars_.end()) return {};
      RemoveWindowSubclass(hwnd, &Win32MenuHost::subclass, kSubclassId);
      windows::set_window_accelerators(hwnd, nullptr);
      SetMenu(hwnd, nullptr);
      it->second.built.destroy();
      bars_.erase(it);
      DrawMenuBar(hwnd);
      return {};
    }
    BuiltMenu built = windows::build_win32_menu(*entries, true, GetDpiForWindow(hwnd));
    if (!SetMenu(hwnd, built.menu)) {
      built.destroy();
      return fail("the window cannot hold a menu bar: " + os_error_text(GetLastError()));
    }
    windows::set_window_accelerators(hwnd, built.table);
    if (it != bars_.end()) {
      it->second.built.destroy();
      it->second.built = std::move(built);
      it->second.chosen = std::move(chosen);
    } else {
      bars_[hwnd] = Bar{std::move(built), std::move(chosen)};
      SetWindowSubclass(hwnd, &Win32MenuHost::subclass, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
    }
    DrawMenuBar(hwnd);
    return {};
  }

  std::vector<std::pair<std::uint64_t, std::string>> window_menu_items(NativeWindow native) override {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    HWND hwnd = static_cast<HWND>(native);
    const auto it = bars_.find(hwnd);
    HMENU menu = GetMenu(hwnd);
    if (it == bars_.end() || !menu) return out;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[256] = {};
      MENUITEMINFOW info{};
      info.cbSize = sizeof info;
      info.fMask = MIIM_ID | MIIM_STRING;
      info.dwTypeData = text;
      info.cch = 255;
      if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
      const auto entry = it->second.built.commands.find(info.wID);
      std::wstring shown(text);
      // Without the accelerator column and the doubled ampersands.
      shown = shown.substr(0, shown.find(L'\t'));
      for (std::size_t at = 0; (at = shown.find(L"&&", at)) != std::wstring::npos; ++at) shown.erase(at, 1);
      out.emplace_back(entry == it->second.built.commands.end() ? 0 : entry->second.id, windows::from_wide(shown));
    }
    return out;
  }

 private:
  struct Bar {
    BuiltMenu built;
    MenuChosen chosen;
  };

  static LRESULT CALLBACK subclass(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data) {
    auto* host = reinterpret_cast<Win32MenuHost*>(data);
    // From the menu (0) or one of its accelerators (1).
    if (msg == WM_COMMAND && HIWORD(wp) <= 1 && lp == 0) {
      const auto it = host->bars_.find(hwnd);
      const UINT command = LOWORD(wp);
      if (it != host->bars_.end() && it->second.built.commands.count(command)) {
        // Run after this message: the page's answer may replace the menu bar.
        // The entry chosen is taken now, so a rebuild in between cannot
        // turn the command into another item.
        BuiltMenu one;
        one.commands.emplace(command, it->second.built.commands.at(command));
        host->later_.post([one = std::move(one), hwnd, command, chosen = it->second.chosen] {
          windows::run_win32_command(one, command, hwnd, chosen);
        });
        return 0;
      }
    }
    if (msg == WM_NCDESTROY) {
      RemoveWindowSubclass(hwnd, &Win32MenuHost::subclass, kSubclassId);
      windows::set_window_accelerators(hwnd, nullptr);
      if (const auto it = host->bars_.find(hwnd); it != host->bars_.end()) {
        it->second.built.menu = nullptr;  // destroyed with the window
        it->second.built.destroy();
        host->bars_.erase(it);
      }
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
  }

  windows::LoopQueue later_;
  std::map<HWND, Bar> bars_;
  bool tracking_ = false;  // a popup's loop is running
};

}  // namespace

std::unique_ptr<MenuHost> create_menu_host() { return std::make_unique<Win32MenuHost>(); }

}  // namespace lumo::platform
