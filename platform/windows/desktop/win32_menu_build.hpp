#pragma once
// Building Win32 menus from menu entries; shared by menu bars, popups and
// tray menus. Each build numbers its items with command ids of its own.
#include <windows.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/desktop/menus.hpp"

namespace lumo::platform::windows {

struct BuiltMenu {
  HMENU menu = nullptr;
  std::map<UINT, MenuEntry> commands;  // command id -> entry (children dropped)
  std::vector<HBITMAP> bitmaps;  // item icons, freed with the menu
  std::vector<ACCEL> accelerators;  // the items' accelerators (page items only)
  HACCEL table = nullptr;  // made of them for a menu bar
  int icon_side = 16;  // the items' icons, for the DPI the menu shows at
  void destroy();
};

// A menu bar (`bar`, with its accelerator table) or a popup menu holding
// `entries`, its item icons made for `dpi` (0: the system's), the DPI of the
// monitor it shows on.
BuiltMenu build_win32_menu(const std::vector<MenuEntry>& entries, bool bar, UINT dpi = 0);

// Runs a chosen command: predefined items act on `window`; the others, and
// Quit, go to `chosen`.
void run_win32_command(const BuiltMenu& built, UINT command, HWND window, const MenuChosen& chosen);

// A 32-bit premultiplied top-down DIB of the image scaled to `side` × `side`.
HBITMAP bitmap_from_image(const Image& image, int side);
// An icon of the image scaled to `side` × `side` (DestroyIcon when done).
HICON icon_from_image(const Image& image, int side);

}  // namespace lumo::platform::windows
