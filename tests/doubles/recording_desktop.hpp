/*
 * Holds menus, menu bars and tray icons as plain data in public containers, together with the
 * callbacks that came with them. Popups pile up in order, while a window has one bar and a key one
 * icon, each replaced by the next. The callbacks are stored and not called here, so a test takes
 * them from the records and calls them itself. There is no lock, so use from several threads needs
 * ordering outside.
 */
#pragma once
// Menu and tray hosts that only record what they are asked to show, for the
// headless shell and tests; `choose` and `click` act as the user would.
#include <map>

#include "platform/desktop/menus.hpp"
#include "platform/desktop/tray.hpp"

namespace lumo::platform {

class RecordingMenuHost final : public MenuHost {
 public:
  struct Popup {
    NativeWindow window;
    std::vector<MenuEntry> entries;
    std::optional<std::pair<int, int>> at;  // nullopt: at the pointer
    MenuChosen chosen;
  };
  Result<void> popup(NativeWindow window, const std::vector<MenuEntry>& entries, std::optional<std::pair<int, int>> at,
                     MenuChosen chosen) override {
    popups.push_back({window, entries, at, std::move(chosen)});
    return {};
  }
  // Null `entries` removes the window's bar, while an empty list keeps a bar without items; both
  // count in bar_renders.
  Result<void> set_window_menu(NativeWindow window, const std::vector<MenuEntry>* entries, MenuChosen chosen) override {
    ++bar_renders;
    if (entries) bars[window] = {window, *entries, std::nullopt, std::move(chosen)};
    else bars.erase(window);
    return {};
  }
  std::vector<std::pair<std::uint64_t, std::string>> window_menu_items(NativeWindow window) override {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    if (const auto it = bars.find(window); it != bars.end())
      for (const auto& e : it->second.entries) out.emplace_back(e.id, e.text);
    return out;
  }

  std::vector<Popup> popups;
  std::map<NativeWindow, Popup> bars;
  int bar_renders = 0;  // menu bars drawn, each set_window_menu
};

class RecordingTrayHost final : public TrayHost {
 public:
  struct Icon {
    TrayState state;
    std::function<void(TrayClick)> clicked;
    MenuChosen chosen;
  };
  // A key already in use gets its icon and callbacks replaced, and its count in `updates` carries
  // on.
  Result<void> create(std::uint64_t key, const TrayState& state, std::function<void(TrayClick)> clicked,
                      MenuChosen chosen) override {
    icons[key] = {state, std::move(clicked), std::move(chosen)};
    return {};
  }
  // Only the state changes; the callbacks given to create() stay. An unknown key fails and is not
  // counted.
  Result<void> update(std::uint64_t key, const TrayState& state) override {
    const auto it = icons.find(key);
    if (it == icons.end()) return fail("no tray icon with that key");
    it->second.state = state;
    ++updates[key];
    return {};
  }
  void remove(std::uint64_t key) override { icons.erase(key); }
  bool shown(std::uint64_t key) override {
    const auto it = icons.find(key);
    return it != icons.end() && it->second.state.visible;
  }

  std::map<std::uint64_t, Icon> icons;
  std::map<std::uint64_t, int> updates;  // icons drawn again, by key
};

}  // namespace lumo::platform
