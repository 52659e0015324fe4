/*
 * Turns a tree of menu entries into a Win32 menu and later runs the command picked from it. The
 * build walks the tree once, giving each item other than a separator a command id and recording
 * under it a copy of the entry, along with the icon bitmaps and accelerators that the menu itself
 * does not own. Running a command looks the id up in that record, then either reports the entry's
 * id to the callback or performs the predefined action. Whoever holds the built menu must call
 * destroy, as nothing is freed by itself. Images become premultiplied bitmaps here, for menu items
 * and for icons.
 */
#include "platform/windows/desktop/win32_menu_build.hpp"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "platform/windows/base/icon_sides.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform::windows {
namespace {

constexpr UINT kFirstCommand = 0x1000;
constexpr UINT kLastCommand = 0xEFFF;  // WM_COMMAND carries 16 bits

// Ampersands in a page's text are shown, not taken as mnemonics.
std::wstring menu_text(const std::string& text) {
  // "R&D" becomes "R&&D", which Windows draws as "R&D".
  std::wstring out;
  for (wchar_t c : to_wide(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// The virtual key of an accelerator's key as parse_accelerator names it; 0 for none.
WORD virtual_key(const std::string& key) {
  // The virtual keys of digits and capital letters equal their ASCII codes, so "S" is 0x53. A lone
  // "F" is taken here as the letter; the next test needs a digit after it.
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return static_cast<WORD>(key[0]);
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))
    return static_cast<WORD>(VK_F1 + std::stoi(key.substr(1)) - 1);
  static constexpr std::pair<const char*, WORD> named[] = {
      {"Plus", VK_OEM_PLUS}, {"Minus", VK_OEM_MINUS}, {"Space", VK_SPACE},       {"Tab", VK_TAB},
      {"Enter", VK_RETURN},  {"Escape", VK_ESCAPE},   {"Backspace", VK_BACK},    {"Delete", VK_DELETE},
      {"Insert", VK_INSERT}, {"Home", VK_HOME},       {"End", VK_END},           {"PageUp", VK_PRIOR},
      {"PageDown", VK_NEXT}, {"Up", VK_UP},           {"Down", VK_DOWN},         {"Left", VK_LEFT},
      {"Right", VK_RIGHT},   {"Comma", VK_OEM_COMMA}, {"Period", VK_OEM_PERIOD}, {"Slash", VK_OEM_2}};
  for (const auto& [name, vk] : named)
    if (key == name) return vk;
  return 0;
}

// Menu trees are at most a few levels deep (the services bound them), so
// these walks recurse.
std::size_t count_entries(const std::vector<MenuEntry>& entries) {
  // Separators are counted although they take no id, so this is an upper bound on the ids a build
  // uses.
  std::size_t n = entries.size();
  for (const auto& e : entries) n += count_entries(e.children);
  return n;
}

void fill(HMENU menu, const std::vector<MenuEntry>& entries, BuiltMenu& built, UINT& next) {
  for (const MenuEntry& e : entries) {
    const bool separator = e.kind == MenuEntry::Kind::Separator ||
                           (e.kind == MenuEntry::Kind::Predefined && e.predefined == Predefined::Separator);
    if (separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    std::wstring text = menu_text(e.text);
    std::string accelerator = e.accelerator;
    if (e.kind == MenuEntry::Kind::Predefined) {
      if (text.empty()) text = to_wide(std::string(predefined_look(e.predefined).label));
      // Only when the page gave no text of its own; otherwise its text stands.
      if (e.predefined == Predefined::About && e.text.empty() && !e.about_name.empty())
        text = L"About " + menu_text(e.about_name);
      if (accelerator.empty()) accelerator = predefined_look(e.predefined).accelerator;
    }
    std::optional<Accelerator> parsed;
    // A string that does not parse is dropped quietly: the item appears without a shortcut and
    // gets no accelerator.
    if (!accelerator.empty())
      if (auto p = parse_accelerator(accelerator)) parsed = *p;
    if (parsed) text += L"\t" + to_wide(accelerator_label(*parsed));
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING | MIIM_STATE | MIIM_ID;
    info.dwTypeData = text.data();
    info.fState =
        (e.enabled ? MFS_ENABLED : MFS_DISABLED) | (e.checked && e.kind == MenuEntry::Kind::Check ? MFS_CHECKED : 0);
    // Taken before the recursion, so a submenu's own id comes before those of its children.
    info.wID = next++;
    if (e.kind == MenuEntry::Kind::Submenu) {
      info.fMask |= MIIM_SUBMENU;
      info.hSubMenu = CreatePopupMenu();
      fill(info.hSubMenu, e.children, built, next);
    }
    // A bitmap that cannot be made leaves the item without an icon. DestroyMenu does not free item
    // bitmaps, hence the list kept in built.
    if (e.icon && !e.icon->rgba.empty()) {
      if (HBITMAP bitmap = bitmap_from_image(*e.icon, built.icon_side)) {
        info.fMask |= MIIM_BITMAP;
        info.hbmpItem = bitmap;
        built.bitmaps.push_back(bitmap);
      }
    }
    // The page's own items only: the edit items' keys (Ctrl+C and the like)
    // stay with whatever has the focus, the page's text fields above all.
    // Windows has no accelerator with the Windows key.
    const bool own = e.kind == MenuEntry::Kind::Normal || e.kind == MenuEntry::Kind::Check;
    if (own && parsed && !parsed->super)
      if (const WORD vk = virtual_key(parsed->key))
        built.accelerators.push_back(ACCEL{static_cast<BYTE>(FVIRTKEY | (parsed->ctrl ? FCONTROL : 0) |
                                                             (parsed->shift ? FSHIFT : 0) | (parsed->alt ? FALT : 0)),
                                           vk, static_cast<WORD>(info.wID)});
    // The children have entries of their own in the map, so keeping them here would copy each
    // subtree once per level.
    MenuEntry copy = e;
    copy.children.clear();
    built.commands.emplace(info.wID, std::move(copy));
    InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &info);
  }
}

std::vector<std::uint8_t> scaled_premultiplied_bgra(const Image& image, int side) {
  std::vector<std::uint8_t> out(std::size_t(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Nearest neighbour: from 48 pixels to 16, x = 5 reads column 5 * 48 / 16 = 15. As x < side,
      // the result stays below the image's width.
      const std::size_t sx = std::size_t(x) * image.width / side, sy = std::size_t(y) * image.height / side;
      const std::uint8_t* s = image.rgba.data() + (sy * image.width + sx) * 4;
      std::uint8_t* d = out.data() + (std::size_t(y) * side + x) * 4;
      // Alpha blending in Windows expects colours already multiplied by alpha: 200 at alpha 128 is
      // stored as 200 * 128 / 255 = 100.
      const unsigned a = s[3];
      d[0] = static_cast<std::uint8_t>(s[2] * a / 255);
      d[1] = static_cast<std::uint8_t>(s[1] * a / 255);
      d[2] = static_cast<std::uint8_t>(s[0] * a / 255);
      d[3] = static_cast<std::uint8_t>(a);
    }
  }
  return out;
}

HBITMAP dib(const std::vector<std::uint8_t>& bgra, int side) {
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = side;
  bmi.bmiHeader.biHeight = -side;  // top-down
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Rows of 32-bit pixels need no padding, so the whole buffer can be copied at once.
  if (bitmap && bits) std::memcpy(bits, bgra.data(), bgra.size());
  return bitmap;
}

}  // namespace

// The menu goes before the bitmaps it draws, and takes its submenus with it. Handles are nulled
// and lists cleared, so a second call does nothing; a caller whose menu died with its window nulls
// menu first. A registered table must be unset or replaced beforehand.
void BuiltMenu::destroy() {
  if (menu) DestroyMenu(menu);
  menu = nullptr;
  for (HBITMAP b : bitmaps) DeleteObject(b);
  bitmaps.clear();
  commands.clear();
  if (table) DestroyAcceleratorTable(table);
  table = nullptr;
  accelerators.clear();
}

BuiltMenu build_win32_menu(const std::vector<MenuEntry>& entries, bool bar, UINT dpi) {
  // Ids go on from one build to the next (UI thread only), so a command of a
  // menu since rebuilt is unknown to the new one instead of naming another
  // item. They come round again only after some 57,000 items.
  static UINT next = kFirstCommand;
  // With next at 0xEFF0 (61424) and 20 entries the sum is 61444, above 61439, so numbering
  // restarts at 0x1000 before the build, not in its middle.
  if (next + count_entries(entries) > kLastCommand) next = kFirstCommand;
  BuiltMenu built;
  built.icon_side = icon_sides_for_dpi(dpi ? dpi : GetDpiForSystem()).small;
  built.menu = bar ? CreateMenu() : CreatePopupMenu();
  fill(built.menu, entries, built, next);
  // Popups and bars without shortcuts keep a null table, which set_window_accelerators takes as
  // none.
  if (bar && !built.accelerators.empty())
    built.table = CreateAcceleratorTableW(built.accelerators.data(), static_cast<int>(built.accelerators.size()));
  return built;
}

void run_win32_command(const BuiltMenu& built, UINT command, HWND window, const MenuChosen& chosen) {
  const auto it = built.commands.find(command);
  if (it == built.commands.end()) return;
  // A reference into built, so built must outlive the call, even while a message box or the
  // callback runs other code.
  const MenuEntry& e = it->second;
  if (e.kind != MenuEntry::Kind::Predefined || e.predefined == Predefined::Quit) {
    if (chosen) chosen(e.id);
    return;
  }
  HWND focus = GetFocus();
  switch (e.predefined) {
    // The standard edit messages to whatever has the keyboard focus.
    case Predefined::Copy: SendMessageW(focus, WM_COPY, 0, 0); break;
    case Predefined::Cut: SendMessageW(focus, WM_CUT, 0, 0); break;
    case Predefined::Paste: SendMessageW(focus, WM_PASTE, 0, 0); break;
    case Predefined::Undo: SendMessageW(focus, WM_UNDO, 0, 0); break;
    case Predefined::SelectAll: SendMessageW(focus, EM_SETSEL, 0, -1); break;
    case Predefined::Minimize:
      if (window) ShowWindow(window, SW_MINIMIZE);
      break;
    case Predefined::Maximize:
      if (window) ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
      break;
    case Predefined::CloseWindow:
      // Posted, so the window closes after this command has returned, and its procedure can still
      // decline.
      if (window) PostMessageW(window, WM_CLOSE, 0, 0);
      break;
    case Predefined::About: {
      const std::wstring text = to_wide(e.about_name + " " + e.about_version);
      MessageBoxW(window, text.c_str(), to_wide(e.about_name).c_str(), MB_OK | MB_ICONINFORMATION);
      break;
    }
    default: break;  // Redo and full screen have no standard message
  }
}

HBITMAP bitmap_from_image(const Image& image, int side) {
  if (image.rgba.empty() || side <= 0) return nullptr;
  return dib(scaled_premultiplied_bgra(image, side), side);
}

HICON icon_from_image(const Image& image, int side) {
  if (image.rgba.empty() || side <= 0) return nullptr;
  HBITMAP color = dib(scaled_premultiplied_bgra(image, side), side);
  HBITMAP mask = CreateBitmap(side, side, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  // CreateIconIndirect copies both bitmaps, so they are deleted whether or not it succeeded.
  HICON icon = color && mask ? CreateIconIndirect(&info) : nullptr;
  if (color) DeleteObject(color);
  if (mask) DeleteObject(mask);
  return icon;
}

}  // namespace lumo::platform::windows
