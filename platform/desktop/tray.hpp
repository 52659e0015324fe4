#pragma once
// Tray icons: GtkStatusIcon (the desktop's XEmbed system tray) on Linux,
// Shell_NotifyIcon on Windows.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/menus.hpp"

namespace lumo::platform {

struct TrayState {
  std::shared_ptr<const Image> icon;
  bool icon_is_template = false;  // a monochrome mask; only some desktops draw it so
  std::string tooltip, title;
  bool visible = true;
  bool menu_on_left_click = true;
  std::optional<std::vector<MenuEntry>> menu;
};

enum class TrayButton { Left, Right, Middle };
struct TrayClick {
  TrayButton button = TrayButton::Left;
  int x = 0, y = 0;  // screen position of the click
  bool double_click = false;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // UI thread. `clicked` and `chosen` run on the UI thread, after the click's
  // own handling (the menu shown) is done.
  virtual Result<void> create(std::uint64_t key, const TrayState& state, std::function<void(TrayClick)> clicked,
                              MenuChosen chosen) = 0;
  virtual Result<void> update(std::uint64_t key, const TrayState& state) = 0;
  virtual void remove(std::uint64_t key) = 0;
  // Whether the desktop shows the icon now (it has a tray and the icon is visible).
  virtual bool shown(std::uint64_t key) = 0;
};

std::unique_ptr<TrayHost> create_tray_host();

}  // namespace lumo::platform
