/*
 * Keeps one accelerator table per top-level window in a function-local map and turns key presses
 * into that window's WM_COMMANDs. Keys the message loop sees go through TranslateAcceleratorW;
 * keys it never sees are matched by hand against a copy of the same table. The tables are
 * borrowed, so an owner unregisters or replaces one before destroying it.
 */
#include "platform/windows/base/win32_accelerators.hpp"

#include <map>
#include <vector>

namespace lumo::platform::windows {
namespace {

// UI thread only, as the windows are.
std::map<HWND, HACCEL>& tables() {
  static std::map<HWND, HACCEL> t;
  return t;
}

HACCEL table_of(HWND window) {
  const auto it = tables().find(window);
  return it == tables().end() ? nullptr : it->second;
}

}  // namespace

void set_window_accelerators(HWND window, HACCEL table) {
  if (table) tables()[window] = table;
  else tables().erase(window);
}

bool translate_window_accelerator(MSG& msg) {
  if (tables().empty() || !msg.hwnd || (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)) return false;
  HWND top = ::GetAncestor(msg.hwnd, GA_ROOT);
  HACCEL table = table_of(top);
  return table && ::TranslateAcceleratorW(top, table, &msg) != 0;
}

bool run_window_accelerator(HWND window, UINT virtual_key, bool ctrl, bool shift, bool alt) {
  HACCEL table = table_of(window);
  if (!table) return false;
  const int count = ::CopyAcceleratorTableW(table, nullptr, 0);
  if (count <= 0) return false;
  std::vector<ACCEL> entries(static_cast<std::size_t>(count));
  ::CopyAcceleratorTableW(table, entries.data(), count);
  // The modifiers must match exactly: Ctrl+S gives FVIRTKEY | FCONTROL = 9, while Ctrl+Shift+S
  // gives 13 and needs an entry of its own.
  const BYTE wanted = static_cast<BYTE>(FVIRTKEY | (ctrl ? FCONTROL : 0) | (shift ? FSHIFT : 0) | (alt ? FALT : 0));
  for (const ACCEL& a : entries) {
    if (a.key != virtual_key || (a.fVirt & (FVIRTKEY | FCONTROL | FSHIFT | FALT)) != wanted) continue;
    // As TranslateAcceleratorW does: nothing for a disabled item.
    if (HMENU menu = ::GetMenu(window)) {
      // -1 means the menu bar holds no such item; the command is sent even so.
      const UINT state = ::GetMenuState(menu, a.cmd, MF_BYCOMMAND);
      if (state != static_cast<UINT>(-1) && (state & (MF_DISABLED | MF_GRAYED))) return true;
    }
    ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(a.cmd, 1), 0);
    return true;
  }
  return false;
}

}  // namespace lumo::platform::windows
