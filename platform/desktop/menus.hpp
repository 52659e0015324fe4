#pragma once
// Native menus: a tree of entries rendered as a window's menu bar or as a
// popup, on GTK or Win32. The services keep the state; a host renders it again
// whenever it changes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/desktop/images.hpp"

namespace lumo::platform {

// GtkWindow* on Linux, HWND on Windows.
using NativeWindow = void*;

// Items the platform carries out itself.
enum class Predefined {
  None,
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  CloseWindow,
  Quit,
  About
};
// "copy", "select_all", ...; Predefined::None for a name we do not know.
Predefined predefined_from_name(std::string_view name);
std::string_view predefined_name(Predefined p);
// What a predefined item shows on this system when the page gives no text or
// no accelerator ("Quit" and Ctrl+Q on Linux, "Exit" on Windows).
struct PredefinedLook {
  std::string_view label, accelerator;
};
PredefinedLook predefined_look(Predefined p);

// "CmdOrCtrl+Shift+K", "Alt+F4", "Ctrl+Plus": modifiers, then one key.
struct Accelerator {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // "K", "F4", "Plus", "Enter", ... as written, upper case for letters
};
Result<Accelerator> parse_accelerator(std::string_view text);
// The text shown beside an item, e.g. "Ctrl+Shift+K".
std::string accelerator_label(const Accelerator& a);

struct MenuEntry {
  enum class Kind { Normal, Check, Separator, Submenu, Predefined };
  Kind kind = Kind::Normal;
  std::uint64_t id = 0;  // reported back when chosen
  std::string text;
  bool enabled = true, checked = false;
  std::string accelerator;  // as set; empty for none
  std::shared_ptr<const Image> icon;
  Predefined predefined = Predefined::None;
  std::string about_name, about_version;  // for Predefined::About
  std::vector<MenuEntry> children;  // for Kind::Submenu
};

// Called on the UI thread, after the native menu has finished its own work,
// with the id of a chosen entry (never for predefined items the platform ran).
using MenuChosen = std::function<void(std::uint64_t id)>;

class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Shows `entries` as a popup at `at` of the window's web view (client
  // area), or where the pointer is.
  virtual Result<void> popup(NativeWindow window, const std::vector<MenuEntry>& entries,
                             std::optional<std::pair<int, int>> at, MenuChosen chosen) = 0;
  // Shows `entries` as the window's menu bar (Linux: above the web view);
  // nullptr takes the menu bar away.
  virtual Result<void> set_window_menu(NativeWindow window, const std::vector<MenuEntry>* entries,
                                       MenuChosen chosen) = 0;
  // The menu bar's entries as the window shows them now: (id, text) in order;
  // for tests and diagnostics.
  virtual std::vector<std::pair<std::uint64_t, std::string>> window_menu_items(NativeWindow window) = 0;
};

// The platform's host; its calls must come from the UI thread.
std::unique_ptr<MenuHost> create_menu_host();

}  // namespace lumo::platform
