// The menu service: menus, their items and submenus, window and application
// menus, pop-ups, and the choices made in them.
#include "app/services/menu_service.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "frontend/call_args.hpp"

namespace lumo::app {

using nlohmann::json;
using namespace frontend::call_args;
using platform::MenuEntry;

namespace {

// These are the same words make_item accepts as `kind`, so the `kind` in a described item can be
// used in a new spec. The return after the switch is reached only for a value outside the
// enumerators.
const char* kind_name(MenuEntry::Kind k) {
  switch (k) {
    case MenuEntry::Kind::Normal: return "normal";
    case MenuEntry::Kind::Check: return "check";
    case MenuEntry::Kind::Separator: return "separator";
    case MenuEntry::Kind::Submenu: return "submenu";
    case MenuEntry::Kind::Predefined: return "predefined";
  }
  return "normal";
}

// Builds specs of the same form a page passes, so menu.create_default goes through the same
// checks, budget and make_item as menu.new: 5 submenus and 13 predefined items count as 18 new
// items. The JSON library turns a brace list into an object only when each element is a pair that
// starts with a string, so the lists of p(...) objects stay arrays.
json default_menu_items() {
  const auto p = [](const char* name) { return json{{"kind", "predefined"}, {"item", name}}; };
  return json::array(
      {{{"kind", "submenu"}, {"text", "File"}, {"items", {p("close_window"), p("quit")}}},
       {{"kind", "submenu"},
        {"text", "Edit"},
        {"items", {p("undo"), p("redo"), p("separator"), p("cut"), p("copy"), p("paste"), p("select_all")}}},
       {{"kind", "submenu"}, {"text", "View"}, {"items", {p("fullscreen")}}},
       {{"kind", "submenu"}, {"text", "Window"}, {"items", {p("minimize"), p("maximize")}}},
       {{"kind", "submenu"}, {"text", "Help"}, {"items", {p("about")}}}});
}

// Where menu.popup opens the menu: `at`, or the pointer when it is absent.
Result<std::optional<std::pair<int, int>>> popup_point(const json& args) {
  // Success with an empty optional means the pointer's place; a malformed `at` is an error
  // instead, so a typing mistake in the page does not silently open the menu elsewhere.
  const auto at = args.find("at");
  if (at == args.end() || at->is_null()) return std::optional<std::pair<int, int>>();
  const auto coordinate = [&](const char* name) -> std::optional<int> {
    if (!at->is_object()) return std::nullopt;
    const auto v = at->find(name);
    if (v == at->end() || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    // Written as a negated range so that NaN fails too. The bound also keeps the cast below
    // defined, since converting a double that does not fit an int is undefined. The cast drops the
    // fraction towards zero: 12.9 gives 12 and -3.7 gives -3.
    if (!(d >= -1e6 && d <= 1e6)) return std::nullopt;
    return static_cast<int>(d);
  };
  const auto x = coordinate("x"), y = coordinate("y");
  if (!x || !y) return fail("`at` must hold numbers `x` and `y`");
  return std::optional(std::pair(*x, *y));
}

}  // namespace

// The registry owns the ids and tells whose they are; this service keeps what lies behind them in
// menu_res_ and items_. Closing a menu or an item goes through the registry, which calls back into
// close_menu or close_item, and there the entry here is dropped.
MenuService::MenuService(ResourceRegistry& resources, IconSource& icons, const ServiceEnvironment& env,
                         platform::MenuHost& menus, std::function<void()> redraw)
    : resources_(resources), icons_(icons), env_(env), menus_(menus), redraw_(std::move(redraw)) {
  resources_.on_close(ResourceKind::Menu, [this](std::uint64_t rid) { close_menu(rid); });
  resources_.on_close(ResourceKind::Item, [this](std::uint64_t rid) { close_item(rid); });
}

// The callbacks given to the native menus hold their own copy of this flag. It outlives the
// service, so a choice that arrives later reads false and never touches `this`.
MenuService::~MenuService() { *alive_ = false; }

// The table is built once, on the first call, and shared by all instances: each handler receives
// the service as an argument, so none is stored in it.
const ServiceOperations<MenuService>& MenuService::operations() {
  static const auto built = build_operations<MenuService>(&add_menu_operations, &add_item_operations);
  return built;
}

// An item is charged for the bytes of its icon, so a 16 × 16 icon counts 1024 and no icon counts
// 0. Must run after a change of the icon, or the document's budget keeps the old size. The item
// must exist, as at() throws otherwise.
void MenuService::recharge(std::uint64_t item) {
  const auto& icon = items_.at(item).icon;
  resources_.recharge(item, icon ? icon->rgba.size() : 0);
}

// Menus and submenus share one id space, so one lookup serves both kinds of container. Null means
// the id is neither, including an item of another kind. The pointer leads into the stored entry
// and must not be used once that entry is closed.
std::vector<std::uint64_t>* MenuService::children_of(std::uint64_t container) {
  if (const auto m = menu_res_.find(container); m != menu_res_.end()) return &m->second.children;
  if (const auto i = items_.find(container); i != items_.end() && i->second.kind == MenuEntry::Kind::Submenu)
    return &i->second.children;
  return nullptr;
}

// Levels the item takes up, itself included: 1 for a plain item or an empty submenu, 2 for a
// submenu that holds only such items.
int MenuService::height(std::uint64_t rid) const {
  const auto& item = items_.at(rid);
  int below = 0;
  for (auto c : item.children) below = std::max(below, height(c));
  return below + 1;
}

// Ownership is checked before the kind, so for an id the caller does not hold the error is the
// registry's and not one about menu items.
Result<std::uint64_t> MenuService::own_item(const DocumentKey& owner, std::uint64_t rid) const {
  if (auto held = resources_.held(owner, rid); !held) return held;
  if (!items_.count(rid)) return fail("the resource " + std::to_string(rid) + " is not a menu item");
  return rid;
}

// Checks a whole tree of specs before anything is made or changed. `level` is the level these
// specs would take, counted from 1, and `above` holds the container and what it sits in. `named`
// gathers the existing items used anywhere in the call, and `fresh` counts the items that would
// have to be made, for the budget check in items_arg.
Result<void> MenuService::check_specs(const DocumentKey& owner, const json& specs, int level,
                                      const std::vector<std::uint64_t>& above, std::vector<std::uint64_t>& named,
                                      std::size_t& fresh) const {
  const auto too_deep = [] {
    return fail("menus may be nested at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  };
  // Recursion here follows the levels of the specs, so it ends at kMaxMenuDepth.
  for (const auto& spec : specs) {
    // Tested per item and not on entry, so a submenu on the deepest level is accepted as long as
    // its list is empty.
    if (level > kMaxMenuDepth) return too_deep();
    if (const auto existing = whole(spec)) {
      const auto rid = *existing;
      if (auto own = own_item(owner, rid); !own) return fail(own.error());
      const auto* item = &items_.at(rid);
      // Comes before the parent check because a submenu that is in no menu has no parent:
      // appending such a submenu to itself would pass every other test and make a loop that the
      // recursive walks never leave.
      if (std::find(above.begin(), above.end(), rid) != above.end()) return fail("a menu cannot hold itself");
      if (item->parent) return fail("the item " + std::to_string(rid) + " is already in a menu");
      // Nothing is claimed during this check, so parents cannot reveal a repeat; `named` does,
      // even when the two uses lie in different submenus of the call.
      if (std::find(named.begin(), named.end(), rid) != named.end())
        return fail("the item " + std::to_string(rid) + " is named twice");
      // An existing item brings its own subtree along. At level 3 an item of height 2 fills levels
      // 3 and 4, and 3 - 1 + 2 gives 4, the deepest level reached.
      if (level - 1 + height(rid) > kMaxMenuDepth) return too_deep();
      named.push_back(rid);
      continue;
    }
    if (!spec.is_object()) return fail("a menu item is an object or the id of an item");
    ++fresh;
    // Read as make_item reads it.
    const auto list = spec.find("items");
    // Without a `kind`, the presence of `items` makes it a submenu. With another kind given,
    // `items` is ignored here and in make_item. The two must agree, or items could be made that
    // were never counted or checked for depth.
    const bool submenu = text_of(spec, "kind").value_or(list != spec.end() ? "submenu" : "normal") == "submenu";
    if (!submenu || list == spec.end()) continue;
    if (!list->is_array()) return fail("`items` must be a list");
    // `above` is passed on unchanged: a submenu still to be made has no id yet, so no spec can
    // name it.
    if (auto ok = check_specs(owner, *list, level + 1, above, named, fresh); !ok) return ok;
  }
  return {};
}

// Turns one spec into an item id, making new items and their children or accepting an existing
// item. The result has no parent yet: the caller must set one. New ids go into `fresh` with
// children before their submenu, and on failure they stay there for items_arg to close.
Result<std::uint64_t> MenuService::make_item(const DocumentKey& owner, const json& spec,
                                             std::vector<std::uint64_t>& fresh) {
  if (const auto existing = whole(spec)) {
    // An item the page made before: it must be its own and not in a menu yet.
    const auto rid = *existing;
    if (auto own = own_item(owner, rid); !own) return fail(own.error());
    const auto* item = &items_.at(rid);
    if (item->parent) return fail("the item " + std::to_string(rid) + " is already in a menu");
    return rid;
  }
  if (!spec.is_object()) return fail("a menu item is an object or the id of an item");
  ItemRes item;
  const std::string kind = text_of(spec, "kind").value_or(spec.contains("items") ? "submenu" : "normal");
  if (kind == "normal") item.kind = MenuEntry::Kind::Normal;
  else if (kind == "check") item.kind = MenuEntry::Kind::Check;
  else if (kind == "separator") item.kind = MenuEntry::Kind::Separator;
  else if (kind == "submenu") item.kind = MenuEntry::Kind::Submenu;
  else if (kind == "predefined") item.kind = MenuEntry::Kind::Predefined;
  else return fail("unknown menu item kind `" + kind + "` (normal, check, separator, submenu, predefined)");
  auto id = bounded_text(spec, "id", false);
  if (!id) return fail(id.error());
  item.id = *id;
  auto text = bounded_text(spec, "text", false);
  if (!text) return fail(text.error());
  item.text = *text;
  item.enabled = flag_of(spec, "enabled").value_or(true);
  item.checked = flag_of(spec, "checked").value_or(false);
  // A predefined item needs a known name in `item`; a missing one is read as an empty name and
  // goes through the same lookup.
  if (item.kind == MenuEntry::Kind::Predefined) {
    const std::string name = text_of(spec, "item").value_or("");
    item.predefined = platform::predefined_from_name(name);
    if (item.predefined == platform::Predefined::None) return fail("unknown predefined item `" + name + "`");
  }
  // An empty accelerator counts as none. The parse only tests the text; the text itself is what is
  // kept, shown by describe_item and handed to the native menu.
  if (auto acc = text_of(spec, "accelerator"); acc && !acc->empty()) {
    if (auto ok = platform::parse_accelerator(*acc); !ok) return fail(ok.error());
    item.accelerator = *acc;
  }
  if (!is_null_or_absent(spec, "icon")) {
    // The icon is looked up as the document's own image and comes scaled to the menu's icon size.
    // The pointer is shared with the image service, yet each item that uses it is charged its full
    // size.
    auto icon = icons_.icon(owner, spec, "icon", platform::menu_icon_side());
    if (!icon) return fail(icon.error());
    item.icon = *icon;
  }
  // Children are made first; on a failure the caller closes what was made
  // (listed in `fresh`) and lets go of the page's own items.
  std::vector<std::uint64_t> children;
  if (item.kind == MenuEntry::Kind::Submenu) {
    const auto list = spec.find("items");
    if (list != spec.end() && !list->is_array()) return fail("`items` must be a list");
    if (list != spec.end()) {
      for (const auto& child : *list) {
        auto made = make_item(owner, child, fresh);
        if (!made) {
          // Lets go of the items claimed so far at this level. What lies inside submenus already
          // made still points to them and is released by the undo in items_arg.
          for (auto c : children) items_.at(c).parent.reset();
          return fail(made.error());
        }
        children.push_back(*made);
        // Claimed until the submenu exists, so no item is placed twice.
        items_.at(*made).parent = 0;
      }
    }
  }
  // Only bytes are asked for, since items_arg has already asked for the number of items. A refusal
  // here leaves the children claimed with parent 0, and the undo in items_arg clears those claims.
  if (item.icon)
    if (auto room = resources_.budget(owner, 0, item.icon->rgba.size()); !room) return fail(room.error());
  // The icon's size must be read here, before the next line moves the item away.
  const auto rid = resources_.add(owner, ResourceKind::Item, item.icon ? item.icon->rgba.size() : 0);
  items_.emplace(rid, std::move(item));
  fresh.push_back(rid);
  auto& made = items_.at(rid);
  // Replaces the temporary parent 0 with the real id. From here on parent and children agree in
  // both directions, which detach and root_of depend on.
  for (auto c : children) items_.at(c).parent = rid;
  made.children = std::move(children);
  return rid;
}

// The one way items enter a container, used by make_menu and insert_items. The steps are check,
// ask for room, then make. The returned items already name the container as their parent but are
// not in its list: the caller has to put them there. On failure the new items are closed and the
// page's own items are free again.
Result<std::vector<std::uint64_t>> MenuService::items_arg(const DocumentKey& caller, std::uint64_t container,
                                                          const json& args) {
  const auto list = args.find("items");
  if (list == args.end()) return fail("missing argument `items`");
  // A single spec or id is accepted in place of a list and treated as a list of one.
  const json items = list->is_array() ? *list : json::array({*list});
  // The items above the container, itself first, and the level its items take.
  std::vector<std::uint64_t> above;
  // For menu 5, `above` becomes [5] and the level stays 1. For submenu 7 inside menu 5 it becomes
  // [7, 5] and the level 2. A submenu that is in no menu also gives level 2, so it is measured as
  // if it already sat in one.
  int level = 1;
  for (std::optional<std::uint64_t> up = container; up;) {
    above.push_back(*up);
    const auto it = items_.find(*up);
    const auto* item = it == items_.end() ? nullptr : &it->second;
    if (item) ++level;
    up = item ? item->parent : std::nullopt;
  }
  std::vector<std::uint64_t> named;
  std::size_t count = 0;
  if (auto ok = check_specs(caller, items, level, above, named, count); !ok) return fail(ok.error());
  // Asked once for the whole call and before anything is made, so a list that is too long fails
  // without leaving work to undo. Existing items are not counted, as they were charged when made.
  if (auto room = resources_.budget(caller, count, 0); !room) return fail(room.error());

  std::vector<std::uint64_t> made;
  std::vector<std::uint64_t> fresh;  // made by this call, at any level: closed again on failure
  const auto undo = [&](std::string error) -> Result<std::vector<std::uint64_t>> {
    // The page's own items first leave whatever new submenu took them, so
    // closing the new items cannot take them along.
    for (auto r : named) {
      const auto it = items_.find(r);
      if (it == items_.end()) continue;
      auto& item = it->second;
      // Without this, closing the new submenu would run close_item, which closes everything in its
      // list, and the page would lose an item it only lent to this call.
      if (item.parent && std::find(fresh.begin(), fresh.end(), *item.parent) != fresh.end())
        if (auto* siblings = children_of(*item.parent)) std::erase(*siblings, r);
      // The page's items had no parent when check_specs accepted them, so a parent that is 0, the
      // container or a new submenu can only come from this call.
      if (item.parent && (*item.parent == 0 || *item.parent == container ||
                          std::find(fresh.begin(), fresh.end(), *item.parent) != fresh.end()))
        item.parent.reset();
    }
    // Freed from the container first, so closing a new item does not mark the container's menu as
    // changed: its list was never touched.
    for (auto r : made)
      if (auto it = items_.find(r); it != items_.end() && it->second.parent == container) it->second.parent.reset();
    // A child stands before its submenu in `fresh`, so it closes first and leaves the submenu's
    // list. The submenu then finds no new items to close, and each id is closed once.
    for (auto r : fresh) resources_.close(r);
    return fail(std::move(error));
  };
  for (const auto& spec : items) {
    auto rid = make_item(caller, spec, fresh);
    if (!rid) return undo(rid.error());
    // Claimed at once, so the same item cannot be placed twice by one call.
    items_.at(*rid).parent = container;
    made.push_back(*rid);
  }
  return made;
}

// The walks below (describe, entries, close, menu.get) recurse: every tree is
// kept within kMaxMenuDepth levels by check_specs, so they go at most that deep.
json MenuService::describe_item(std::uint64_t rid) const {
  const auto& item = items_.at(rid);
  json out{{"rid", rid},
           {"kind", kind_name(item.kind)},
           {"id", item.id.empty() ? json(nullptr) : json(item.id)},
           {"text", item.text},
           {"enabled", item.enabled}};
  if (item.kind == MenuEntry::Kind::Check) out["checked"] = item.checked;
  if (!item.accelerator.empty()) out["accelerator"] = item.accelerator;
  if (item.kind == MenuEntry::Kind::Predefined) out["item"] = std::string(platform::predefined_name(item.predefined));
  if (item.kind == MenuEntry::Kind::Submenu) {
    json children = json::array();
    for (auto c : item.children) children.push_back(describe_item(c));
    out["items"] = std::move(children);
  }
  return out;
}

// Builds a copy of the tree for the platform's menus. Later changes to the items do not reach it;
// they show once flush builds the entries again. An unknown container gives an empty list.
std::vector<MenuEntry> MenuService::entries_of(std::uint64_t container) const {
  std::vector<MenuEntry> out;
  const std::vector<std::uint64_t>* children = nullptr;
  if (const auto m = menu_res_.find(container); m != menu_res_.end()) children = &m->second.children;
  else if (const auto i = items_.find(container); i != items_.end()) children = &i->second.children;
  if (!children) return out;
  for (auto rid : *children) {
    const auto& item = items_.at(rid);
    MenuEntry e;
    e.kind = item.kind;
    // The resource id and not the page's own `id` text: it is unique, and it is what on_chosen
    // receives back when the user picks the entry.
    e.id = rid;
    e.text = item.text;
    e.enabled = item.enabled;
    e.checked = item.checked;
    e.accelerator = item.accelerator;
    e.icon = item.icon;
    e.predefined = item.predefined;
    e.about_name = env_.app_name;
    e.about_version = env_.app_version;
    if (item.kind == MenuEntry::Kind::Submenu) e.children = entries_of(rid);
    out.push_back(std::move(e));
  }
  return out;
}

// Takes the item out of its container but keeps it alive, so the page can place it again. It marks
// nothing as changed: callers must call touch first, because the menu is found through the parent
// cleared here. A parent that is no container, such as the temporary 0, is just cleared.
void MenuService::detach(std::uint64_t item_rid) {
  auto& item = items_.at(item_rid);
  if (!item.parent) return;
  if (auto* siblings = children_of(*item.parent)) std::erase(*siblings, item_rid);
  item.parent.reset();
}

void MenuService::close_item(std::uint64_t rid) {
  // A submenu takes its items with it.
  const std::vector<std::uint64_t> children = items_.at(rid).children;
  // Must come before detach: touch climbs through the parent to find the menu, and without a
  // parent there is nothing to mark.
  touch(rid);
  detach(rid);
  for (auto c : children) {
    // With its parent cleared, the child's own close_item has no menu to mark and no list to
    // leave.
    items_.at(c).parent.reset();
    resources_.close(c);
  }
  items_.erase(rid);
}

void MenuService::close_menu(std::uint64_t rid) {
  // A menu takes its items with it.
  const std::vector<std::uint64_t> children = menu_res_.at(rid).children;
  // The parents are cleared before closing, so the items do not mark a menu that is itself going
  // away.
  for (auto c : children) {
    items_.at(c).parent.reset();
    resources_.close(c);
  }
  for (auto w = window_menus_.begin(); w != window_menus_.end();) {
    if (w->second != rid) {
      ++w;
      continue;
    }
    // Marked before the erase, which invalidates the label read through `w`. At the next flush
    // render_window finds no menu of its own for this window and falls back to the application
    // menu, or clears the menu bar.
    touch_window(w->first);
    w = window_menus_.erase(w);
  }
  if (app_menu_ == rid) {
    app_menu_.reset();
    // Runs after the loop above, so windows that have just lost this menu as their own are
    // included.
    touch_app_menu_windows();
  }
  if (watcher_) watcher_->menu_closed(rid);
  // A change may have been marked earlier; left in the set, flush would report an id that no
  // longer exists to the watcher.
  dirty_menus_.erase(rid);
  menu_res_.erase(rid);
}

// The menu at the top of the tree, or `rid` itself if it is a menu. Empty when the chain ends in
// an item without a parent, or in the temporary parent 0, so such trees count as shown nowhere.
std::optional<std::uint64_t> MenuService::root_of(std::uint64_t rid) const {
  // Up through the submenus: at most kMaxMenuDepth steps.
  for (std::optional<std::uint64_t> at = rid; at;) {
    if (menu_res_.count(*at)) return *at;
    const auto item = items_.find(*at);
    if (item == items_.end()) return std::nullopt;
    at = item->second.parent;
  }
  return std::nullopt;
}

// Only marks the menu; the native menus are rebuilt in flush. Several changes before one flush
// thus cost one rebuild, and a change to an item that is in no menu costs none.
void MenuService::touch(std::uint64_t rid) {
  if (const auto root = root_of(rid)) dirty_menus_.insert(*root);
}

// The application menu shows only in windows without a menu of their own, so just those are
// marked. If the environment cannot list windows, none are.
void MenuService::touch_app_menu_windows() {
  for (const auto& label : env_.window_labels ? env_.window_labels() : std::vector<std::string>{})
    if (!window_menus_.count(label)) touch_window(label);
}

// Works in two stages: changed menus are first turned into windows to redraw, then each marked
// window is drawn once, even if it was marked several times.
void MenuService::flush() {
  if (dirty_menus_.empty() && dirty_windows_.empty()) return;
  // A changed menu shows wherever it is installed: windows and tray icons.
  for (auto menu : dirty_menus_) {
    if (app_menu_ == menu) touch_app_menu_windows();
    for (const auto& [label, installed] : window_menus_)
      if (installed == menu) touch_window(label);
    if (watcher_) watcher_->menu_changed(menu);
  }
  dirty_menus_.clear();
  // Taken out before drawing, so the loop runs over a set of its own and a mark made meanwhile
  // waits for the next flush. The clear is needed because a moved-from set is not guaranteed to be
  // empty.
  const auto windows = std::move(dirty_windows_);
  dirty_windows_.clear();
  for (const auto& label : windows) render_window(label);
}

// A window's own menu wins over the application menu: with own menu 5 and application menu 9 it
// shows 5, and 9 once 5 is closed or taken off. A label without a native window is skipped, which
// covers windows that went away after being marked.
void MenuService::render_window(const std::string& label) {
  const auto own = window_menus_.find(label);
  const std::optional<std::uint64_t> menu = own != window_menus_.end() ? std::optional(own->second) : app_menu_;
  platform::NativeWindow native = env_.native_window ? env_.native_window(label) : nullptr;
  if (!native) return;
  if (!menu) {
    (void)menus_.set_window_menu(native, nullptr, {});
    return;
  }
  const auto entries = entries_of(*menu);
  (void)menus_.set_window_menu(native, &entries, [this, alive = alive_](std::uint64_t id) {
    if (*alive) on_chosen(id);
  });
}

// Receives the id that entries_of put into the entry. The native menu is a copy and may still show
// an item that was closed since, so an unknown id is ignored.
void MenuService::on_chosen(std::uint64_t rid) {
  const auto it = items_.find(rid);
  if (it == items_.end()) return;
  auto* item = &it->second;
  if (item->kind == MenuEntry::Kind::Predefined) {
    // Quit is the one predefined choice acted on here, and the page gets no event for any of them.
    if (item->predefined == platform::Predefined::Quit && env_.request_exit) env_.request_exit();
    return;
  }
  json payload{{"rid", rid}, {"id", item->id.empty() ? json(nullptr) : json(item->id)}};
  if (item->kind == MenuEntry::Kind::Check) {
    // The service keeps the checked state, so it is turned over here and the event carries the new
    // value: choosing an unchecked item sends `checked: true`.
    item->checked = !item->checked;
    payload["checked"] = item->checked;
  }
  // The event goes to the document that owns the item, whichever window showed the menu. Owner and
  // payload are copied before redraw_ runs, so the event does not depend on the item's entry after
  // that.
  const DocumentKey owner = resources_.find(rid)->owner;
  if (item->kind == MenuEntry::Kind::Check) {
    // The setters only mark the menu; a choice also asks for the redraw itself, after marking, so
    // the mark is there when the redraw looks for it.
    touch(rid);
    redraw_();
  }
  if (env_.emit_to_document) env_.emit_to_document(owner, "menu:chosen", payload.dump());
}

// Without a menu the window's own entry is removed, and it shows the application menu again if
// there is one.
void MenuService::install_window_menu(const std::string& label, std::optional<std::uint64_t> menu) {
  if (menu) window_menus_[label] = *menu;
  else window_menus_.erase(label);
  touch_window(label);
}

void MenuService::add_menu_operations(ServiceOperations<MenuService>& t) {
  t.add("menu.new", [](MenuService& s, const Call& c) { return s.make_menu(c, c.args.value("items", json::array())); });
  t.add("menu.create_default", [](MenuService& s, const Call& c) { return s.make_menu(c, default_menu_items()); });
  t.add("menu.append", [](MenuService& s, const Call& c) -> Result<json> {
    auto menu = s.container_arg(c);
    if (!menu) return fail(menu.error());
    return s.insert_items(c, *menu, s.children_of(*menu)->size());
  });
  t.add("menu.prepend", [](MenuService& s, const Call& c) -> Result<json> {
    auto menu = s.container_arg(c);
    if (!menu) return fail(menu.error());
    return s.insert_items(c, *menu, 0);
  });
  t.add("menu.insert", &MenuService::insert_at);
  t.add("menu.remove", &MenuService::remove_item);
  t.add("menu.remove_at", &MenuService::remove_at);
  t.add("menu.items", &MenuService::menu_items);
  t.add("menu.get", &MenuService::menu_get);
  t.add("menu.popup", &MenuService::menu_popup);
  t.add("menu.set_as_window_menu", &MenuService::set_window_menu);
  t.add("menu.set_as_app_menu", &MenuService::set_app_menu);
  // Placements of the macOS menu bar: nothing to do elsewhere.
  for (const char* name : {"menu.set_as_help_menu", "menu.set_as_windows_menu"})
    t.add(name, [](MenuService& s, const Call& c) -> Result<json> {
      // The argument is still checked, so a wrong id fails in the same way on every platform.
      auto menu = s.container_arg(c);
      if (!menu) return fail(menu.error());
      return json(nullptr);
    });
}

// The menu is registered before its items because they need its id as their parent. It is
// installed nowhere yet, so nothing has to be marked as changed.
Result<json> MenuService::make_menu(const Call& c, const json& items) {
  auto id = bounded_text(c.args, "id", false);
  if (!id) return fail(id.error());
  if (auto room = resources_.budget(c.caller, 1, 0); !room) return fail(room.error());
  const auto rid = resources_.add(c.caller, ResourceKind::Menu, 0);
  menu_res_.emplace(rid, MenuRes{*id, {}});
  // Null or an empty list makes an empty menu and skips the item checks.
  if (!items.empty()) {
    auto made = items_arg(c.caller, rid, json{{"items", items}});
    if (!made) {
      // items_arg has already undone its own work, so only the empty menu is left. Its entry is
      // dropped here and the id forgotten instead of closed, since close_menu expects the entry to
      // be present.
      menu_res_.erase(rid);
      resources_.forget(rid);
      return fail(made.error());
    }
    menu_res_.at(rid).children = *made;
  }
  json described = json::array();
  for (auto child : menu_res_.at(rid).children) described.push_back(describe_item(child));
  return json{{"rid", rid}, {"items", described}};
}

// Accepts a menu or a submenu the caller holds. After a success children_of is not null for this
// id, which is why the callers dereference it without a test.
Result<std::uint64_t> MenuService::container_arg(const Call& c) {
  const auto rid = whole_of(c.args, "rid");
  if (!rid) return fail("missing argument `rid` (a resource id)");
  if (auto held = resources_.held(c.caller, *rid); !held) return fail(held.error());
  if (!children_of(*rid)) return fail("the resource " + std::to_string(*rid) + " is not a menu or a submenu");
  return *rid;
}

// `position` must be at most the number of children. items_arg leaves the container's list alone,
// so a position worked out before the call still holds. Inserting [8, 9] at 1 into [1, 2, 3] gives
// [1, 8, 9, 2, 3].
Result<json> MenuService::insert_items(const Call& c, std::uint64_t menu, std::size_t position) {
  auto made = items_arg(c.caller, menu, c.args);
  if (!made) return fail(made.error());
  // Taken only after items_arg, which adds entries to items_ and can fail.
  auto& children = *children_of(menu);
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), made->begin(), made->end());
  touch(menu);
  json out = json::array();
  for (auto child : *made) out.push_back(describe_item(child));
  return out;
}

Result<json> MenuService::insert_at(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto at = whole_of(c.args, "position");
  if (!at) return fail("missing argument `position`");
  const auto count = children_of(*menu)->size();
  // The count itself is allowed and means append: with 3 items, 0 to 3 are accepted and 4 is
  // refused. Comparing before the narrowing cast keeps a huge number from wrapping into range.
  if (*at > count)
    return fail("position " + std::to_string(*at) + " is past the end of the menu (" + std::to_string(count) +
                " items)");
  return insert_items(c, *menu, static_cast<std::size_t>(*at));
}

// Looks only at the container's direct children, so an item inside a submenu must be removed
// through that submenu. The item is not closed and can be placed again by its id.
Result<json> MenuService::remove_item(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto item = whole_of(c.args, "item");
  if (!item) return fail("missing argument `item` (a resource id)");
  const auto& children = *children_of(*menu);
  if (std::find(children.begin(), children.end(), *item) == children.end())
    return fail("the item " + std::to_string(*item) + " is not in this menu");
  touch(*menu);
  detach(*item);
  return json(nullptr);
}

Result<json> MenuService::remove_at(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto at = whole_of(c.args, "position");
  if (!at) return fail("missing argument `position`");
  const auto& children = *children_of(*menu);
  // Past the end the answer is null and not an error, unlike in insert_at. With 3 items the last
  // valid position is 2.
  if (*at >= children.size()) return json(nullptr);
  // A copy of the id, since detach erases it from the very list `children` refers to.
  const auto item = children[static_cast<std::size_t>(*at)];
  json described = describe_item(item);
  touch(*menu);
  detach(item);
  return described;
}

Result<json> MenuService::menu_items(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  json out = json::array();
  for (auto child : *children_of(*menu)) out.push_back(describe_item(child));
  return out;
}

// Searches by the page's `id` text, not by resource id. An item is tested before its contents and
// siblings in order, so with duplicate ids the first from the top wins. No match gives null.
Result<json> MenuService::menu_get(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto id = text_of(c.args, "id");
  if (!id) return fail("missing argument `id`");
  // Depth first through the submenus.
  std::function<std::optional<std::uint64_t>(std::uint64_t)> find =
      [&](std::uint64_t in) -> std::optional<std::uint64_t> {
    for (auto child : *children_of(in)) {
      const auto& item = items_.at(child);
      if (item.id == *id) return child;
      if (item.kind == MenuEntry::Kind::Submenu)
        if (auto found = find(child)) return found;
    }
    return std::nullopt;
  };
  const auto found = find(*menu);
  return found ? describe_item(*found) : json(nullptr);
}

Result<json> MenuService::menu_popup(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  // Window, native handle and point are all checked before the user's input is taken, so a call
  // with bad arguments does not use up the click.
  const std::string label = text_of(c.args, "window").value_or(c.window);
  platform::NativeWindow native = env_.native_window ? env_.native_window(label) : nullptr;
  if (!native) return fail("window not found: " + label);
  const auto where = popup_point(c.args);
  if (!where) return fail(where.error());
  // A menu takes the keyboard and pointer while it is open: only the user's
  // own click or key press pops one up, one per input.
  if (env_.take_user_input && !env_.take_user_input(label))
    return fail("a menu pops up only right after the user's click or key press in the window");
  // Built from the present state, so changes still waiting for a flush already show in the pop-up.
  const auto entries = entries_of(*menu);
  if (auto shown = menus_.popup(native, entries, *where,
                                [this, alive = alive_](std::uint64_t id) {
                                  if (*alive) on_chosen(id);
                                });
      !shown)
    return fail(shown.error());
  return json(nullptr);
}

// An empty optional asks to take the menu away, and an error means a bad `rid`. Only a menu is
// accepted here, not a submenu, unlike in container_arg.
Result<std::optional<std::uint64_t>> MenuService::menu_or_none(const Call& c) {
  if (is_null_or_absent(c.args, "rid")) return std::optional<std::uint64_t>();
  auto menu = resources_.get(c.caller, c.args, "rid", ResourceKind::Menu);
  if (!menu) return fail(menu.error());
  return std::optional(*menu);
}

Result<json> MenuService::set_window_menu(const Call& c) {
  auto menu = menu_or_none(c);
  if (!menu) return fail(menu.error());
  const std::string label = text_of(c.args, "window").value_or(c.window);
  // Checked before installing, so window_menus_ gets no entry from this call for a label that has
  // no window.
  if (!env_.native_window || !env_.native_window(label)) return fail("window not found: " + label);
  install_window_menu(label, *menu);
  return json(nullptr);
}

Result<json> MenuService::set_app_menu(const Call& c) {
  auto menu = menu_or_none(c);
  if (!menu) return fail(menu.error());
  app_menu_ = *menu;
  // Needed for setting and for clearing alike: each window without its own menu has to be drawn
  // again in both cases.
  touch_app_menu_windows();
  return json(nullptr);
}

// ---- menu items -------------------------------------------------------------------

void MenuService::add_item_operations(ServiceOperations<MenuService>& t) {
  // Each takes the caller's item `rid` first, then its own arguments.
  const auto on_item = [&t](const char* name, auto op) {
    // The lookup checks owner and kind, so the operations below receive an item that exists and
    // belongs to the caller.
    t.add(name, [op](MenuService& s, const Call& c) -> Result<json> {
      auto item = s.resources_.get(c.caller, c.args, "rid", ResourceKind::Item);
      if (!item) return fail(item.error());
      return op(s, s.items_.at(*item), c);
    });
  };
  // A change shows in every menu that holds the item.
  const auto setter = [&on_item](const char* name, auto set) {
    on_item(name, [set](MenuService& s, ItemRes& item, const Call& c) -> Result<json> {
      // On failure nothing is marked or charged, so a setter must test its arguments before it
      // changes the item.
      if (auto ok = set(s, item, c); !ok) return fail(ok.error());
      // The id was already read by on_item, so it is present here. Recharging after every setter
      // changes nothing unless the icon did.
      const auto rid = *whole_of(c.args, "rid");
      s.recharge(rid);
      s.touch(rid);
      return json(nullptr);
    });
  };
  using Kind = MenuEntry::Kind;

  on_item("menu.text", [](MenuService&, ItemRes& item, const Call&) -> Result<json> {
    // A separator answers null, which sets it apart from an item whose text is empty.
    return item.kind != Kind::Separator ? json(item.text) : json(nullptr);
  });
  on_item("menu.is_enabled",
          [](MenuService&, ItemRes& item, const Call&) -> Result<json> { return json(item.enabled); });
  on_item("menu.is_checked", [](MenuService&, ItemRes& item, const Call&) -> Result<json> {
    if (item.kind != Kind::Check) return fail("only check items have a checked state");
    return json(item.checked);
  });
  setter("menu.set_text", [](MenuService&, ItemRes& item, const Call& c) -> Result<void> {
    auto text = bounded_text(c.args, "text", true);
    if (!text) return fail(text.error());
    if (item.kind == Kind::Separator) return fail("a separator has no text");
    item.text = *text;
    return {};
  });
  setter("menu.set_enabled", [](MenuService&, ItemRes& item, const Call& c) -> Result<void> {
    const auto on = flag_of(c.args, "enabled");
    if (!on) return fail("`enabled` must be true or false");
    item.enabled = *on;
    return {};
  });
  setter("menu.set_checked", [](MenuService&, ItemRes& item, const Call& c) -> Result<void> {
    const auto on = flag_of(c.args, "checked");
    if (!on) return fail("`checked` must be true or false");
    if (item.kind != Kind::Check) return fail("only check items have a checked state");
    item.checked = *on;
    return {};
  });
  setter("menu.set_accelerator", [](MenuService&, ItemRes& item, const Call& c) -> Result<void> {
    // Null or a missing argument removes the accelerator. Other text is parsed before it is
    // stored, so a refused one leaves the old accelerator in place.
    if (is_null_or_absent(c.args, "accelerator")) {
      item.accelerator.clear();
      return {};
    }
    const auto text = text_of(c.args, "accelerator");
    if (!text) return fail("`accelerator` must be a text or null");
    if (auto ok = platform::parse_accelerator(*text); !ok) return fail(ok.error());
    item.accelerator = *text;
    return {};
  });
  setter("menu.set_icon", [](MenuService& s, ItemRes& item, const Call& c) -> Result<void> {
    if (is_null_or_absent(c.args, "icon")) {
      item.icon.reset();
      return {};
    }
    auto icon = s.icons_.icon(c.caller, c.args, "icon", platform::menu_icon_side());
    if (!icon) return fail(icon.error());
    const std::size_t before = item.icon ? item.icon->rgba.size() : 0, after = (*icon)->rgba.size();
    // Only the growth is asked for, because the old icon is still charged: going from 1024 to 4096
    // bytes asks for 3072, and an equal or smaller icon asks for nothing. The setter's recharge
    // then records the new size.
    if (after > before)
      if (auto room = s.resources_.budget(c.caller, 0, after - before); !room) return fail(room.error());
    item.icon = *icon;
    return {};
  });
}

}  // namespace lumo::app
