#pragma once
// The menu service: menus and their items (submenus, check items, the
// predefined items), installed on windows or popped up, and the choices the
// user makes in them, reported to the page that made the menu.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services/image_service.hpp"
#include "app/services/resource_registry.hpp"
#include "app/services/service_call.hpp"
#include "platform/desktop/menus.hpp"

namespace lumo::app {

// A menu within a menu within ...: deep enough for any real menu, shallow
// enough that walking a menu tree by recursion stays shallow. Counted over
// the whole tree: a menu's items are level 1.
inline constexpr int kMaxMenuDepth = 16;

// Told of menus shown outside the windows' menu bars (the tray icons').
class MenuWatcher {
 public:
  // The menu changed and must be drawn again where it shows.
  virtual void menu_changed(std::uint64_t menu) = 0;
  // The menu is closed: nothing shows it any more.
  virtual void menu_closed(std::uint64_t menu) = 0;

 protected:
  ~MenuWatcher() = default;
};

// What the tray icons use of the menus.
class MenuSource {
 public:
  // The entries of a menu as the desktop draws them.
  virtual std::vector<platform::MenuEntry> entries_of(std::uint64_t menu) const = 0;
  // The user chose the item in a menu shown elsewhere.
  virtual void chosen(std::uint64_t item) = 0;
  virtual void watch(MenuWatcher& watcher) = 0;

 protected:
  ~MenuSource() = default;
};

class MenuService : public MenuSource {
 public:
  // `redraw` draws again whatever changed, here and wherever the menus show.
  MenuService(ResourceRegistry& resources, IconSource& icons, const ServiceEnvironment& env, platform::MenuHost& menus,
              std::function<void()> redraw);
  ~MenuService();

  // menu.*
  static const ServiceOperations<MenuService>& operations();

  std::vector<platform::MenuEntry> entries_of(std::uint64_t container) const override;
  void chosen(std::uint64_t item) override { on_chosen(item); }
  void watch(MenuWatcher& watcher) override { watcher_ = &watcher; }

  // Draws again only what changed: the window menu bars, and word to the
  // watcher of the menus it shows.
  void flush();

 private:
  struct ItemRes {
    platform::MenuEntry::Kind kind = platform::MenuEntry::Kind::Normal;
    std::string id;  // the page's own name for it, may be empty
    std::string text, accelerator;
    bool enabled = true, checked = false;
    std::shared_ptr<const platform::Image> icon;
    platform::Predefined predefined = platform::Predefined::None;
    std::vector<std::uint64_t> children;  // submenus
    std::optional<std::uint64_t> parent;
  };
  struct MenuRes {
    std::string id;
    std::vector<std::uint64_t> children;
  };
  using Call = ServiceCall;
  static void add_menu_operations(ServiceOperations<MenuService>& t);
  static void add_item_operations(ServiceOperations<MenuService>& t);

  // Let go of a closed menu or item, and close its items.
  void close_menu(std::uint64_t rid);
  void close_item(std::uint64_t rid);
  // The item's pixels (its icon) charged anew.
  void recharge(std::uint64_t item);

  Result<nlohmann::json> make_menu(const Call& c, const nlohmann::json& items);
  // The menu or submenu `rid` names, the caller's.
  Result<std::uint64_t> container_arg(const Call& c);
  Result<nlohmann::json> insert_items(const Call& c, std::uint64_t menu, std::size_t position);
  Result<nlohmann::json> insert_at(const Call& c);
  Result<nlohmann::json> remove_item(const Call& c);
  Result<nlohmann::json> remove_at(const Call& c);
  Result<nlohmann::json> menu_items(const Call& c);
  Result<nlohmann::json> menu_get(const Call& c);
  Result<nlohmann::json> menu_popup(const Call& c);
  // The menu `rid` names, or none when it is null or absent.
  Result<std::optional<std::uint64_t>> menu_or_none(const Call& c);
  Result<nlohmann::json> set_window_menu(const Call& c);
  Result<nlohmann::json> set_app_menu(const Call& c);

  // Checks a list of item specs bound for `container` before anything is
  // made: every existing item anywhere in it is the caller's, in no menu,
  // named once, and not the container or one above it; the tree stays within
  // kMaxMenuDepth. Counts the items the specs would make.
  Result<void> check_specs(const DocumentKey& owner, const nlohmann::json& specs, int level,
                           const std::vector<std::uint64_t>& above, std::vector<std::uint64_t>& named,
                           std::size_t& fresh) const;
  // Levels of the item's subtree, itself counted (bounded: trees are kept within kMaxMenuDepth).
  int height(std::uint64_t item) const;
  // `rid`, when it is an item the caller holds.
  Result<std::uint64_t> own_item(const DocumentKey& owner, std::uint64_t rid) const;
  // Makes an item from a spec; every item it makes (submenus' items too) is
  // listed in `fresh`, for the caller to close again on a failure.
  Result<std::uint64_t> make_item(const DocumentKey& owner, const nlohmann::json& spec,
                                  std::vector<std::uint64_t>& fresh);
  Result<std::vector<std::uint64_t>> items_arg(const DocumentKey& caller, std::uint64_t container,
                                               const nlohmann::json& args);
  std::vector<std::uint64_t>* children_of(std::uint64_t container);
  nlohmann::json describe_item(std::uint64_t rid) const;
  void detach(std::uint64_t item);
  // What changed and must be drawn again: the menu tree holding `rid`, a
  // window's menu bar. `flush` draws only those.
  void touch(std::uint64_t rid);
  void touch_window(const std::string& label) { dirty_windows_.insert(label); }
  void touch_app_menu_windows();
  std::optional<std::uint64_t> root_of(std::uint64_t rid) const;
  void render_window(const std::string& label);
  void on_chosen(std::uint64_t item);
  void install_window_menu(const std::string& label, std::optional<std::uint64_t> menu);

  ResourceRegistry& resources_;
  IconSource& icons_;
  const ServiceEnvironment& env_;
  platform::MenuHost& menus_;
  std::function<void()> redraw_;
  MenuWatcher* watcher_ = nullptr;
  std::map<std::uint64_t, MenuRes> menu_res_;
  std::map<std::uint64_t, ItemRes> items_;
  std::set<std::uint64_t> dirty_menus_;
  std::set<std::string> dirty_windows_;
  std::map<std::string, std::uint64_t> window_menus_;  // window label -> menu
  std::optional<std::uint64_t> app_menu_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumo::app
