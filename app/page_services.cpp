#include "app/page_services.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "common/base64.hpp"
#include "frontend/grants.hpp"

namespace lumo::app {

using nlohmann::json;
using platform::MenuEntry;

namespace {

constexpr std::size_t kMaxTextBytes = 4096;

// One text for an unknown id and for another document's: a page learns
// nothing about resources it does not hold.
std::string no_resource(std::uint64_t rid) { return "no resource is held under the id " + std::to_string(rid); }

// A whole number from 0 up, however the JSON holds it.
std::optional<std::uint64_t> whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> rid_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return whole(*it);
}

std::optional<std::string> text_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> flag_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool is_null_or_absent(const json& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() || it->is_null();
}

Result<std::string> bounded_text(const json& args, const char* key, bool required) {
  auto t = text_of(args, key);
  if (!t) {
    if (required || !is_null_or_absent(args, key)) return fail(std::string("`") + key + "` must be a text");
    return std::string();
  }
  if (t->size() > kMaxTextBytes) return fail(std::string("`") + key + "` is too long");
  return *t;
}

// Bytes as an array of numbers 0..255 or as a base64 text, at most `max`.
Result<std::vector<std::uint8_t>> bytes_of(const json& args, const char* key, std::size_t max) {
  const auto it = args.find(key);
  if (it == args.end()) return fail(std::string("missing argument `") + key + "`");
  const auto too_large = [&] {
    return fail(std::string("`") + key + "` holds more than " + std::to_string(max) + " bytes");
  };
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() / 4 * 3 > max + 3) return too_large();
    auto decoded = common::base64_decode(text);
    if (!decoded) return fail(std::string("`") + key + "`: " + decoded.error());
    if (decoded->size() > max) return too_large();
    return std::move(decoded.value());
  }
  if (!it->is_array()) return fail(std::string("`") + key + "` must be an array of bytes or a base64 text");
  if (it->size() > max) return too_large();
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (const auto& b : *it) {
    const auto value = whole(b);
    if (!value || *value > 255) return fail(std::string("`") + key + "` must hold numbers from 0 to 255");
    out.push_back(static_cast<std::uint8_t>(*value));
  }
  return out;
}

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

}  // namespace

PageServices::PageServices(ServiceHooks hooks, platform::MenuHost& menus, platform::TrayHost& tray)
    : hooks_(std::move(hooks)), menus_(menus), tray_(tray) {
  (void)table();  // built now: a name taken twice stops the start, not a later call
}

PageServices::~PageServices() { *alive_ = false; }

const PageServices::Operations& PageServices::table() {
  static const Operations built = [] {
    Operations t;
    t.add("resources.close", &PageServices::close_resource);
    add_image_operations(t);
    add_menu_operations(t);
    add_item_operations(t);
    add_tray_operations(t);
    return t;
  }();
  return built;
}

const std::vector<std::string>& PageServices::operations() {
  static const std::vector<std::string> names = table().names();
  return names;
}

bool PageServices::handles(std::string_view op) { return table().find(op) != nullptr; }

std::uint64_t PageServices::add(const DocumentKey& owner, decltype(Resource::value) value) {
  const std::uint64_t rid = next_rid_++;
  resources_.emplace(rid, Resource{owner, std::move(value)});
  ++held_[owner.document];
  return rid;
}

void PageServices::forget(std::uint64_t rid) {
  const auto it = resources_.find(rid);
  if (it == resources_.end()) return;
  const auto held = held_.find(it->second.owner.document);
  if (held != held_.end() && --held->second == 0) held_.erase(held);
  resources_.erase(it);
}

Result<void> PageServices::budget(const DocumentKey& owner, std::size_t count, std::size_t image_bytes) const {
  const auto held = held_.find(owner.document);
  const std::size_t n = held == held_.end() ? 0 : held->second;
  if (count > kMaxResourcesPerDocument - std::min(n, kMaxResourcesPerDocument))
    return fail("a document may hold at most " + std::to_string(kMaxResourcesPerDocument) +
                " menus, items, tray icons and images; this one holds " + std::to_string(n) + " and asked for " +
                std::to_string(count) + " more");
  if (image_bytes == 0) return {};
  // Every image once, however many items show it.
  std::set<const platform::Image*> seen;
  std::size_t bytes = 0;
  const auto count_image = [&](const std::shared_ptr<const platform::Image>& image) {
    if (image && seen.insert(image.get()).second) bytes += image->rgba.size();
  };
  for (const auto& [rid, res] : resources_) {
    if (res.owner.document != owner.document) continue;
    if (const auto* i = std::get_if<ImageRes>(&res.value)) count_image(i->image);
    else if (const auto* m = std::get_if<ItemRes>(&res.value)) count_image(m->icon);
    else if (const auto* t = std::get_if<TrayRes>(&res.value)) count_image(t->state.icon);
  }
  if (bytes + image_bytes > kMaxImageBytesPerDocument)
    return fail("a document's images may hold at most " + std::to_string(kMaxImageBytesPerDocument) +
                " bytes of pixels; this one holds " + std::to_string(bytes) + " and the new image has " +
                std::to_string(image_bytes));
  return {};
}

template <class T>
Result<T*> PageServices::get(const DocumentKey& caller, const json& args, const char* key) {
  const auto rid = rid_of(args, key);
  if (!rid) return fail(std::string("missing argument `") + key + "` (a resource id)");
  const auto it = resources_.find(*rid);
  if (it == resources_.end() || it->second.owner != caller) return fail(no_resource(*rid));
  T* value = std::get_if<T>(&it->second.value);
  if (!value) return fail("the resource " + std::to_string(*rid) + " is not of the kind this operation takes");
  return value;
}

Result<json> PageServices::call(const DocumentKey& caller, const std::string& window, const std::string& op,
                                const json& args) {
  // Resources need an owner the engine vouches for: the page's bridge sends
  // its channel with these calls.
  if (caller.document == 0) return fail("the calling page has no event channel open (argument `channel`)");
  const auto* handler = table().find(op);
  if (!handler) return fail(frontend::not_found_text(op));
  return (*handler)(*this, Call{caller, window, args});
}

Result<json> PageServices::close_resource(const Call& c) {
  const auto rid = rid_of(c.args, "rid");
  if (!rid) return fail("missing argument `rid` (a resource id)");
  const auto it = resources_.find(*rid);
  if (it == resources_.end() || it->second.owner != c.caller) return fail(no_resource(*rid));
  close(*rid);
  refresh();
  return json(nullptr);
}

// ---- images -------------------------------------------------------------------

void PageServices::add_image_operations(Operations& t) {
  // Each checks the room for one more resource first: a full document reads no image.
  t.add("image.new", [](PageServices& s, const Call& c) -> Result<json> {
    if (auto room = s.budget(c.caller, 1, 0); !room) return fail(room.error());
    auto rgba = bytes_of(c.args, "rgba", platform::kMaxImagePixels * 4);
    if (!rgba) return fail(rgba.error());
    const auto w = rid_of(c.args, "width"), h = rid_of(c.args, "height");
    if (!w || !h) return fail("`width` and `height` must be whole numbers");
    return s.add_image(c.caller, platform::image_from_rgba(std::move(rgba.value()), *w, *h));
  });
  t.add("image.from_bytes", [](PageServices& s, const Call& c) -> Result<json> {
    if (auto room = s.budget(c.caller, 1, 0); !room) return fail(room.error());
    auto bytes = bytes_of(c.args, "bytes", platform::kMaxEncodedImageBytes);
    if (!bytes) return fail(bytes.error());
    return s.add_image(c.caller, platform::decode_image(*bytes));
  });
  t.add("image.from_path", [](PageServices& s, const Call& c) -> Result<json> {
    if (auto room = s.budget(c.caller, 1, 0); !room) return fail(room.error());
    const auto path = text_of(c.args, "path");
    if (!path) return fail("missing argument `path`");
    if (!std::filesystem::path(*path).has_root_directory()) return fail("the image path must be absolute: " + *path);
    return s.add_image(c.caller, platform::read_image_file(*path));
  });
  t.add("image.rgba", &PageServices::image_pixels);
  t.add("image.size", [](PageServices& s, const Call& c) -> Result<json> {
    auto image = s.get<ImageRes>(c.caller, c.args);
    if (!image) return fail(image.error());
    const auto& im = *(*image)->image;
    return json{{"width", im.width}, {"height", im.height}};
  });
}

Result<json> PageServices::add_image(const DocumentKey& owner, Result<platform::Image> image) {
  if (!image) return fail(image.error());
  if (auto room = budget(owner, 1, image->rgba.size()); !room) return fail(room.error());
  const auto w = image->width, h = image->height;
  const auto rid = add(owner, ImageRes{std::make_shared<const platform::Image>(std::move(image.value()))});
  return json{{"rid", rid}, {"width", w}, {"height", h}};
}

Result<json> PageServices::image_pixels(const Call& c) {
  auto image = get<ImageRes>(c.caller, c.args);
  if (!image) return fail(image.error());
  const auto& im = *(*image)->image;
  const auto encoding = text_of(c.args, "encoding");
  if (encoding && *encoding == "base64") return json(common::base64_encode(im.rgba));
  if (encoding && *encoding != "array") return fail("`encoding` is \"array\" or \"base64\"");
  if (im.rgba.size() > kMaxRgbaArrayBytes)
    return fail("the image has " + std::to_string(im.rgba.size()) + " bytes of pixels, more than " +
                std::to_string(kMaxRgbaArrayBytes) + " are read as base64 text (`encoding: \"base64\"`)");
  return json(im.rgba);
}

// ---- menus ----------------------------------------------------------------------

std::vector<std::uint64_t>* PageServices::children_of(std::uint64_t container) {
  const auto it = resources_.find(container);
  if (it == resources_.end()) return nullptr;
  if (auto* m = std::get_if<MenuRes>(&it->second.value)) return &m->children;
  if (auto* i = std::get_if<ItemRes>(&it->second.value); i && i->kind == MenuEntry::Kind::Submenu)
    return &i->children;
  return nullptr;
}

int PageServices::height(std::uint64_t rid) const {
  const auto& item = std::get<ItemRes>(resources_.at(rid).value);
  int below = 0;
  for (auto c : item.children) below = std::max(below, height(c));
  return below + 1;
}

Result<void> PageServices::check_specs(const DocumentKey& owner, const json& specs, int level,
                                       const std::vector<std::uint64_t>& above, std::vector<std::uint64_t>& named,
                                       std::size_t& fresh) const {
  const auto too_deep = [] {
    return fail("menus may be nested at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  };
  // Recursion here follows the levels of the specs, so it ends at kMaxMenuDepth.
  for (const auto& spec : specs) {
    if (level > kMaxMenuDepth) return too_deep();
    if (const auto existing = whole(spec)) {
      const auto rid = *existing;
      const auto it = resources_.find(rid);
      if (it == resources_.end() || it->second.owner != owner) return fail(no_resource(rid));
      const auto* item = std::get_if<ItemRes>(&it->second.value);
      if (!item) return fail("the resource " + std::to_string(rid) + " is not a menu item");
      if (std::find(above.begin(), above.end(), rid) != above.end()) return fail("a menu cannot hold itself");
      if (item->parent) return fail("the item " + std::to_string(rid) + " is already in a menu");
      if (std::find(named.begin(), named.end(), rid) != named.end())
        return fail("the item " + std::to_string(rid) + " is named twice");
      if (level - 1 + height(rid) > kMaxMenuDepth) return too_deep();
      named.push_back(rid);
      continue;
    }
    if (!spec.is_object()) return fail("a menu item is an object or the id of an item");
    ++fresh;
    // Read as make_item reads it.
    const auto list = spec.find("items");
    const bool submenu = text_of(spec, "kind").value_or(list != spec.end() ? "submenu" : "normal") == "submenu";
    if (!submenu || list == spec.end()) continue;
    if (!list->is_array()) return fail("`items` must be a list");
    if (auto ok = check_specs(owner, *list, level + 1, above, named, fresh); !ok) return ok;
  }
  return {};
}

Result<std::uint64_t> PageServices::make_item(const DocumentKey& owner, const json& spec) {
  if (const auto existing = whole(spec)) {
    // An item the page made before: it must be its own and not in a menu yet.
    const auto rid = *existing;
    const auto it = resources_.find(rid);
    if (it == resources_.end() || it->second.owner != owner) return fail(no_resource(rid));
    auto* item = std::get_if<ItemRes>(&it->second.value);
    if (!item) return fail("the resource " + std::to_string(rid) + " is not a menu item");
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
  if (item.kind == MenuEntry::Kind::Predefined) {
    const std::string name = text_of(spec, "item").value_or("");
    item.predefined = platform::predefined_from_name(name);
    if (item.predefined == platform::Predefined::None)
      return fail("unknown predefined item `" + name + "`");
  }
  if (auto acc = text_of(spec, "accelerator"); acc && !acc->empty()) {
    if (auto ok = platform::parse_accelerator(*acc); !ok) return fail(ok.error());
    item.accelerator = *acc;
  }
  if (!is_null_or_absent(spec, "icon")) {
    auto image = get<ImageRes>(owner, spec, "icon");
    if (!image) return fail(image.error());
    item.icon = (*image)->image;
  }
  // Children are made first; on a failure everything made so far goes again.
  std::vector<std::uint64_t> children, fresh;
  if (item.kind == MenuEntry::Kind::Submenu) {
    const auto list = spec.find("items");
    if (list != spec.end() && !list->is_array()) return fail("`items` must be a list");
    if (list != spec.end()) {
      for (const auto& child : *list) {
        auto made = make_item(owner, child);
        if (!made) {
          for (auto c : children)
            if (std::find(fresh.begin(), fresh.end(), c) == fresh.end())
              std::get<ItemRes>(resources_.at(c).value).parent.reset();
          for (auto c : fresh) close(c);
          return fail(made.error());
        }
        children.push_back(*made);
        if (!whole(child)) fresh.push_back(*made);
        else std::get<ItemRes>(resources_.at(*made).value).parent = 0;  // claimed until the submenu exists
      }
    }
  }
  const auto rid = add(owner, std::move(item));
  auto& made = std::get<ItemRes>(resources_.at(rid).value);
  for (auto c : children) std::get<ItemRes>(resources_.at(c).value).parent = rid;
  made.children = std::move(children);
  return rid;
}

Result<std::vector<std::uint64_t>> PageServices::items_arg(const DocumentKey& caller, std::uint64_t container,
                                                          const json& args) {
  const auto list = args.find("items");
  if (list == args.end()) return fail("missing argument `items`");
  const json items = list->is_array() ? *list : json::array({*list});
  // The items above the container, itself first, and the level its items take.
  std::vector<std::uint64_t> above;
  int level = 1;
  for (std::optional<std::uint64_t> up = container; up;) {
    above.push_back(*up);
    const auto it = resources_.find(*up);
    const auto* item = it == resources_.end() ? nullptr : std::get_if<ItemRes>(&it->second.value);
    if (item) ++level;
    up = item ? item->parent : std::nullopt;
  }
  std::vector<std::uint64_t> named;
  std::size_t count = 0;
  if (auto ok = check_specs(caller, items, level, above, named, count); !ok) return fail(ok.error());
  if (auto room = budget(caller, count, 0); !room) return fail(room.error());

  std::vector<std::uint64_t> made;
  std::vector<std::uint64_t> fresh;    // made by this call: closed again on failure
  std::vector<std::uint64_t> claimed;  // the page's own items: let go again on failure
  const auto undo = [&](std::string error) -> Result<std::vector<std::uint64_t>> {
    for (auto r : claimed) std::get<ItemRes>(resources_.at(r).value).parent.reset();
    for (auto r : fresh) close(r);
    return fail(std::move(error));
  };
  for (const auto& spec : items) {
    auto rid = make_item(caller, spec);
    if (!rid) return undo(rid.error());
    // Claimed at once, so the same item cannot be placed twice by one call.
    std::get<ItemRes>(resources_.at(*rid).value).parent = container;
    made.push_back(*rid);
    (whole(spec) ? claimed : fresh).push_back(*rid);
  }
  return made;
}

// The walks below (describe, entries, close, menu.get) recurse: every tree is
// kept within kMaxMenuDepth levels by check_specs, so they go at most that deep.
json PageServices::describe_item(std::uint64_t rid) const {
  const auto& item = std::get<ItemRes>(resources_.at(rid).value);
  json out{{"rid", rid}, {"kind", kind_name(item.kind)}, {"id", item.id.empty() ? json(nullptr) : json(item.id)},
           {"text", item.text}, {"enabled", item.enabled}};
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

std::vector<MenuEntry> PageServices::entries_of(std::uint64_t container) const {
  std::vector<MenuEntry> out;
  const auto it = resources_.find(container);
  if (it == resources_.end()) return out;
  const std::vector<std::uint64_t>* children = nullptr;
  if (const auto* m = std::get_if<MenuRes>(&it->second.value)) children = &m->children;
  else if (const auto* i = std::get_if<ItemRes>(&it->second.value)) children = &i->children;
  if (!children) return out;
  for (auto rid : *children) {
    const auto& item = std::get<ItemRes>(resources_.at(rid).value);
    MenuEntry e;
    e.kind = item.kind;
    e.id = rid;
    e.text = item.text;
    e.enabled = item.enabled;
    e.checked = item.checked;
    e.accelerator = item.accelerator;
    e.icon = item.icon;
    e.predefined = item.predefined;
    e.about_name = hooks_.app_name;
    e.about_version = hooks_.app_version;
    if (item.kind == MenuEntry::Kind::Submenu) e.children = entries_of(rid);
    out.push_back(std::move(e));
  }
  return out;
}

void PageServices::detach(std::uint64_t item_rid) {
  auto& item = std::get<ItemRes>(resources_.at(item_rid).value);
  if (!item.parent) return;
  if (auto* siblings = children_of(*item.parent)) std::erase(*siblings, item_rid);
  item.parent.reset();
}

void PageServices::close(std::uint64_t rid) {
  const auto it = resources_.find(rid);
  if (it == resources_.end()) return;
  // A menu or submenu takes its items with it.
  std::vector<std::uint64_t> children;
  if (auto* m = std::get_if<MenuRes>(&it->second.value)) children = m->children;
  if (auto* i = std::get_if<ItemRes>(&it->second.value)) {
    children = i->children;
    detach(rid);
  }
  for (auto c : children) {
    std::get<ItemRes>(resources_.at(c).value).parent.reset();
    close(c);
  }
  if (std::holds_alternative<TrayRes>(resources_.at(rid).value)) tray_.remove(rid);
  if (std::holds_alternative<MenuRes>(resources_.at(rid).value)) {
    std::erase_if(window_menus_, [&](const auto& w) { return w.second == rid; });
    if (app_menu_ == rid) app_menu_.reset();
    for (auto& [other, res] : resources_)
      if (auto* t = std::get_if<TrayRes>(&res.value); t && t->menu == rid) t->menu.reset();
  }
  forget(rid);
}

void PageServices::refresh() {
  std::vector<std::string> labels = hooks_.window_labels ? hooks_.window_labels() : std::vector<std::string>{};
  for (const auto& label : labels) {
    const auto own = window_menus_.find(label);
    const std::optional<std::uint64_t> menu = own != window_menus_.end() ? std::optional(own->second) : app_menu_;
    platform::NativeWindow native = hooks_.native_window ? hooks_.native_window(label) : nullptr;
    if (!native) continue;
    if (!menu) {
      (void)menus_.set_window_menu(native, nullptr, {});
      continue;
    }
    const auto entries = entries_of(*menu);
    (void)menus_.set_window_menu(native, &entries, [this, alive = alive_](std::uint64_t id) {
      if (*alive) on_chosen(id);
    });
  }
  for (auto& [rid, res] : resources_) {
    auto* t = std::get_if<TrayRes>(&res.value);
    if (!t) continue;
    if (t->menu) t->state.menu = entries_of(*t->menu);
    else t->state.menu.reset();
    (void)tray_.update(rid, t->state);
  }
}

void PageServices::on_chosen(std::uint64_t rid) {
  const auto it = resources_.find(rid);
  if (it == resources_.end()) return;
  auto* item = std::get_if<ItemRes>(&it->second.value);
  if (!item) return;
  if (item->kind == MenuEntry::Kind::Predefined) {
    if (item->predefined == platform::Predefined::Quit && hooks_.request_exit) hooks_.request_exit();
    return;
  }
  json payload{{"rid", rid}, {"id", item->id.empty() ? json(nullptr) : json(item->id)}};
  if (item->kind == MenuEntry::Kind::Check) {
    item->checked = !item->checked;
    payload["checked"] = item->checked;
  }
  const DocumentKey owner = it->second.owner;
  if (item->kind == MenuEntry::Kind::Check) refresh();
  if (hooks_.emit_to_document) hooks_.emit_to_document(owner, "menu:chosen", payload.dump());
}

void PageServices::install_window_menu(const std::string& label, std::optional<std::uint64_t> menu) {
  if (menu) window_menus_[label] = *menu;
  else window_menus_.erase(label);
  refresh();
}

namespace {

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
  const auto at = args.find("at");
  if (at == args.end() || at->is_null()) return std::optional<std::pair<int, int>>();
  const auto coordinate = [&](const char* name) -> std::optional<int> {
    if (!at->is_object()) return std::nullopt;
    const auto v = at->find(name);
    if (v == at->end() || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!(d >= -1e6 && d <= 1e6)) return std::nullopt;
    return static_cast<int>(d);
  };
  const auto x = coordinate("x"), y = coordinate("y");
  if (!x || !y) return fail("`at` must hold numbers `x` and `y`");
  return std::optional(std::pair(*x, *y));
}

}  // namespace

void PageServices::add_menu_operations(Operations& t) {
  t.add("menu.new", [](PageServices& s, const Call& c) { return s.make_menu(c, c.args.value("items", json::array())); });
  t.add("menu.create_default", [](PageServices& s, const Call& c) { return s.make_menu(c, default_menu_items()); });
  t.add("menu.append", [](PageServices& s, const Call& c) -> Result<json> {
    auto menu = s.container_arg(c);
    if (!menu) return fail(menu.error());
    return s.insert_items(c, *menu, s.children_of(*menu)->size());
  });
  t.add("menu.prepend", [](PageServices& s, const Call& c) -> Result<json> {
    auto menu = s.container_arg(c);
    if (!menu) return fail(menu.error());
    return s.insert_items(c, *menu, 0);
  });
  t.add("menu.insert", &PageServices::insert_at);
  t.add("menu.remove", &PageServices::remove_item);
  t.add("menu.remove_at", &PageServices::remove_at);
  t.add("menu.items", &PageServices::menu_items);
  t.add("menu.get", &PageServices::menu_get);
  t.add("menu.popup", &PageServices::menu_popup);
  t.add("menu.set_as_window_menu", &PageServices::set_window_menu);
  t.add("menu.set_as_app_menu", &PageServices::set_app_menu);
  // Placements of the macOS menu bar: nothing to do elsewhere.
  for (const char* name : {"menu.set_as_help_menu", "menu.set_as_windows_menu"})
    t.add(name, [](PageServices& s, const Call& c) -> Result<json> {
      auto menu = s.container_arg(c);
      if (!menu) return fail(menu.error());
      return json(nullptr);
    });
}

Result<json> PageServices::make_menu(const Call& c, const json& items) {
  auto id = bounded_text(c.args, "id", false);
  if (!id) return fail(id.error());
  if (auto room = budget(c.caller, 1, 0); !room) return fail(room.error());
  const auto rid = add(c.caller, MenuRes{*id, {}});
  if (!items.empty()) {
    auto made = items_arg(c.caller, rid, json{{"items", items}});
    if (!made) {
      forget(rid);
      return fail(made.error());
    }
    std::get<MenuRes>(resources_.at(rid).value).children = *made;
  }
  json described = json::array();
  for (auto child : std::get<MenuRes>(resources_.at(rid).value).children) described.push_back(describe_item(child));
  return json{{"rid", rid}, {"items", described}};
}

Result<std::uint64_t> PageServices::container_arg(const Call& c) {
  const auto rid = rid_of(c.args, "rid");
  if (!rid) return fail("missing argument `rid` (a resource id)");
  const auto it = resources_.find(*rid);
  if (it == resources_.end() || it->second.owner != c.caller) return fail(no_resource(*rid));
  if (!children_of(*rid)) return fail("the resource " + std::to_string(*rid) + " is not a menu or a submenu");
  return *rid;
}

Result<json> PageServices::insert_items(const Call& c, std::uint64_t menu, std::size_t position) {
  auto made = items_arg(c.caller, menu, c.args);
  if (!made) return fail(made.error());
  auto& children = *children_of(menu);
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), made->begin(), made->end());
  refresh();
  json out = json::array();
  for (auto child : *made) out.push_back(describe_item(child));
  return out;
}

Result<json> PageServices::insert_at(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto at = rid_of(c.args, "position");
  if (!at) return fail("missing argument `position`");
  const auto count = children_of(*menu)->size();
  if (*at > count)
    return fail("position " + std::to_string(*at) + " is past the end of the menu (" + std::to_string(count) +
                " items)");
  return insert_items(c, *menu, static_cast<std::size_t>(*at));
}

Result<json> PageServices::remove_item(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto item = rid_of(c.args, "item");
  if (!item) return fail("missing argument `item` (a resource id)");
  const auto& children = *children_of(*menu);
  if (std::find(children.begin(), children.end(), *item) == children.end())
    return fail("the item " + std::to_string(*item) + " is not in this menu");
  detach(*item);
  refresh();
  return json(nullptr);
}

Result<json> PageServices::remove_at(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto at = rid_of(c.args, "position");
  if (!at) return fail("missing argument `position`");
  const auto& children = *children_of(*menu);
  if (*at >= children.size()) return json(nullptr);
  const auto item = children[static_cast<std::size_t>(*at)];
  json described = describe_item(item);
  detach(item);
  refresh();
  return described;
}

Result<json> PageServices::menu_items(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  json out = json::array();
  for (auto child : *children_of(*menu)) out.push_back(describe_item(child));
  return out;
}

Result<json> PageServices::menu_get(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const auto id = text_of(c.args, "id");
  if (!id) return fail("missing argument `id`");
  // Depth first through the submenus.
  std::function<std::optional<std::uint64_t>(std::uint64_t)> find = [&](std::uint64_t in) -> std::optional<std::uint64_t> {
    for (auto child : *children_of(in)) {
      const auto& item = std::get<ItemRes>(resources_.at(child).value);
      if (item.id == *id) return child;
      if (item.kind == MenuEntry::Kind::Submenu)
        if (auto found = find(child)) return found;
    }
    return std::nullopt;
  };
  const auto found = find(*menu);
  return found ? describe_item(*found) : json(nullptr);
}

Result<json> PageServices::menu_popup(const Call& c) {
  auto menu = container_arg(c);
  if (!menu) return fail(menu.error());
  const std::string label = text_of(c.args, "window").value_or(c.window);
  platform::NativeWindow native = hooks_.native_window ? hooks_.native_window(label) : nullptr;
  if (!native) return fail("window not found: " + label);
  const auto where = popup_point(c.args);
  if (!where) return fail(where.error());
  // A menu takes the keyboard and pointer while it is open: only the user's
  // own click or key press pops one up, one per input.
  if (hooks_.take_user_input && !hooks_.take_user_input(label))
    return fail("a menu pops up only right after the user's click or key press in the window");
  const auto entries = entries_of(*menu);
  if (auto shown = menus_.popup(native, entries, *where, [this, alive = alive_](std::uint64_t id) {
        if (*alive) on_chosen(id);
      });
      !shown)
    return fail(shown.error());
  return json(nullptr);
}

Result<std::optional<std::uint64_t>> PageServices::menu_or_none(const Call& c) {
  if (is_null_or_absent(c.args, "rid")) return std::optional<std::uint64_t>();
  auto menu = get<MenuRes>(c.caller, c.args);
  if (!menu) return fail(menu.error());
  return rid_of(c.args, "rid");
}

Result<json> PageServices::set_window_menu(const Call& c) {
  auto menu = menu_or_none(c);
  if (!menu) return fail(menu.error());
  const std::string label = text_of(c.args, "window").value_or(c.window);
  if (!hooks_.native_window || !hooks_.native_window(label)) return fail("window not found: " + label);
  install_window_menu(label, *menu);
  return json(nullptr);
}

Result<json> PageServices::set_app_menu(const Call& c) {
  auto menu = menu_or_none(c);
  if (!menu) return fail(menu.error());
  app_menu_ = *menu;
  refresh();
  return json(nullptr);
}

// ---- menu items -------------------------------------------------------------------

void PageServices::add_item_operations(Operations& t) {
  // Each takes the caller's item `rid` first, then its own arguments.
  const auto on_item = [&t](const char* name, auto op) {
    t.add(name, [op](PageServices& s, const Call& c) -> Result<json> {
      auto item = s.get<ItemRes>(c.caller, c.args);
      if (!item) return fail(item.error());
      return op(s, **item, c);
    });
  };
  // A change shows in every menu that holds the item.
  const auto setter = [&on_item](const char* name, auto set) {
    on_item(name, [set](PageServices& s, ItemRes& item, const Call& c) -> Result<json> {
      if (auto ok = set(s, item, c); !ok) return fail(ok.error());
      s.refresh();
      return json(nullptr);
    });
  };
  using Kind = MenuEntry::Kind;

  on_item("menu.text", [](PageServices&, ItemRes& item, const Call&) -> Result<json> {
    return item.kind != Kind::Separator ? json(item.text) : json(nullptr);
  });
  on_item("menu.is_enabled", [](PageServices&, ItemRes& item, const Call&) -> Result<json> { return json(item.enabled); });
  on_item("menu.is_checked", [](PageServices&, ItemRes& item, const Call&) -> Result<json> {
    if (item.kind != Kind::Check) return fail("only check items have a checked state");
    return json(item.checked);
  });
  setter("menu.set_text", [](PageServices&, ItemRes& item, const Call& c) -> Result<void> {
    auto text = bounded_text(c.args, "text", true);
    if (!text) return fail(text.error());
    if (item.kind == Kind::Separator) return fail("a separator has no text");
    item.text = *text;
    return {};
  });
  setter("menu.set_enabled", [](PageServices&, ItemRes& item, const Call& c) -> Result<void> {
    const auto on = flag_of(c.args, "enabled");
    if (!on) return fail("`enabled` must be true or false");
    item.enabled = *on;
    return {};
  });
  setter("menu.set_checked", [](PageServices&, ItemRes& item, const Call& c) -> Result<void> {
    const auto on = flag_of(c.args, "checked");
    if (!on) return fail("`checked` must be true or false");
    if (item.kind != Kind::Check) return fail("only check items have a checked state");
    item.checked = *on;
    return {};
  });
  setter("menu.set_accelerator", [](PageServices&, ItemRes& item, const Call& c) -> Result<void> {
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
  setter("menu.set_icon", [](PageServices& s, ItemRes& item, const Call& c) -> Result<void> {
    if (is_null_or_absent(c.args, "icon")) {
      item.icon.reset();
      return {};
    }
    auto image = s.get<ImageRes>(c.caller, c.args, "icon");
    if (!image) return fail(image.error());
    item.icon = (*image)->image;
    return {};
  });
}

// ---- tray -----------------------------------------------------------------------

void PageServices::add_tray_operations(Operations& t) {
  t.add("tray.new", &PageServices::tray_new);
  t.add("tray.get_by_id", [](PageServices& s, const Call& c) -> Result<json> {
    const auto id = text_of(c.args, "id");
    if (!id) return fail("missing argument `id`");
    const auto rid = s.tray_by_id(c.caller, *id);
    return rid ? json(*rid) : json(nullptr);
  });
  t.add("tray.remove_by_id", [](PageServices& s, const Call& c) -> Result<json> {
    const auto id = text_of(c.args, "id");
    if (!id) return fail("missing argument `id`");
    const auto rid = s.tray_by_id(c.caller, *id);
    if (!rid) return json(false);
    s.close(*rid);
    return json(true);
  });
  // Each setter takes the caller's tray icon `rid` and reads its one setting
  // as tray.new reads it.
  const std::pair<const char*, const char*> setters[] = {
      {"tray.set_icon", "icon"},         {"tray.set_icon_as_template", "asTemplate"},
      {"tray.set_menu", "menu"},         {"tray.set_show_menu_on_left_click", "menuOnLeftClick"},
      {"tray.set_title", "title"},       {"tray.set_tooltip", "tooltip"},
      {"tray.set_visible", "visible"},   {"tray.set_temp_dir_path", "tempDirPath"}};
  for (const auto& [name, setting] : setters)
    t.add(name, [what = std::string(setting)](PageServices& s, const Call& c) -> Result<json> {
      auto tray = s.get<TrayRes>(c.caller, c.args);
      if (!tray) return fail(tray.error());
      if (auto ok = s.set_tray(c, **tray, what); !ok) return fail(ok.error());
      s.refresh();
      return json(nullptr);
    });
}

std::optional<std::uint64_t> PageServices::tray_by_id(const DocumentKey& caller, const std::string& id) const {
  for (const auto& [rid, res] : resources_)
    if (const auto* t = std::get_if<TrayRes>(&res.value); t && res.owner == caller && t->id == id) return rid;
  return std::nullopt;
}

Result<void> PageServices::set_tray(const Call& c, TrayRes& t, const std::string& what) {
  const json& args = c.args;
  if (what == "icon") {
    if (is_null_or_absent(args, "icon")) {
      t.state.icon.reset();
    } else {
      auto image = get<ImageRes>(c.caller, args, "icon");
      if (!image) return fail(image.error());
      t.state.icon = (*image)->image;
    }
  } else if (what == "menu") {
    if (is_null_or_absent(args, "menu")) {
      t.menu.reset();
    } else {
      auto menu = get<MenuRes>(c.caller, args, "menu");
      if (!menu) return fail(menu.error());
      t.menu = *rid_of(args, "menu");
    }
  } else if (what == "tooltip" || what == "title") {
    auto text = bounded_text(args, what.c_str(), false);
    if (!text) return fail(text.error());
    (what == "tooltip" ? t.state.tooltip : t.state.title) = *text;
  } else if (what == "tempDirPath") {
    auto text = bounded_text(args, "tempDirPath", false);
    if (!text) return fail(text.error());
    if (!text->empty() && !std::filesystem::path(*text).has_root_directory())
      return fail("the temporary icon folder must be an absolute path");
    t.temp_dir = *text;
  } else {
    const auto on = flag_of(args, what.c_str());
    if (!on) return fail("`" + what + "` must be true or false");
    if (what == "visible") t.state.visible = *on;
    else if (what == "menuOnLeftClick") t.state.menu_on_left_click = *on;
    else if (what == "asTemplate") t.state.icon_is_template = *on;
  }
  return {};
}

Result<json> PageServices::tray_new(const Call& c) {
  const DocumentKey& caller = c.caller;
  const json& args = c.args;
  auto id = bounded_text(args, "id", false);
  if (!id) return fail(id.error());
  if (!id->empty() && tray_by_id(caller, *id)) return fail("a tray icon with the id `" + *id + "` exists");
  if (auto room = budget(caller, 1, 0); !room) return fail(room.error());
  TrayRes t;
  for (const char* what : {"icon", "menu", "tooltip", "title", "tempDirPath"})
    if (args.contains(what))
      if (auto ok = set_tray(c, t, what); !ok) return fail(ok.error());
  for (const char* what : {"visible", "menuOnLeftClick", "asTemplate"})
    if (args.contains(what) && !args[what].is_null())
      if (auto ok = set_tray(c, t, what); !ok) return fail(ok.error());
  const auto rid = add(caller, std::move(t));
  auto& tray = std::get<TrayRes>(resources_.at(rid).value);
  if (!id->empty()) {
    tray.id = *id;
  } else {
    // The page may have named another icon so already.
    const auto taken = [&](const std::string& name) {
      for (const auto& [other, res] : resources_)
        if (const auto* o = std::get_if<TrayRes>(&res.value); o && other != rid && res.owner == caller && o->id == name)
          return true;
      return false;
    };
    tray.id = "tray-" + std::to_string(rid);
    for (int n = 2; taken(tray.id); ++n) tray.id = "tray-" + std::to_string(rid) + "-" + std::to_string(n);
  }
  if (tray.menu) tray.state.menu = entries_of(*tray.menu);
  auto created = tray_.create(
      rid, tray.state,
      [this, alive = alive_, rid](platform::TrayClick click) {
        if (!*alive) return;
        const auto it = resources_.find(rid);
        if (it == resources_.end()) return;
        const auto& t = std::get<TrayRes>(it->second.value);
        const char* button = click.button == platform::TrayButton::Left    ? "left"
                             : click.button == platform::TrayButton::Right ? "right"
                                                                           : "middle";
        json payload{{"rid", rid},
                     {"id", t.id},
                     {"button", button},
                     {"double", click.double_click},
                     {"position", {{"x", click.x}, {"y", click.y}}}};
        if (hooks_.emit_to_document) hooks_.emit_to_document(it->second.owner, "tray:click", payload.dump());
      },
      [this, alive = alive_](std::uint64_t id) {
        if (*alive) on_chosen(id);
      });
  if (!created) {
    forget(rid);
    return fail(created.error());
  }
  return json{{"rid", rid}, {"id", tray.id}};
}

void PageServices::document_gone(std::uint64_t document) {
  std::vector<std::uint64_t> gone;
  for (const auto& [rid, res] : resources_)
    if (res.owner.document == document) gone.push_back(rid);
  if (gone.empty()) return;
  for (auto rid : gone) close(rid);  // closing a menu may have closed later ones already
  refresh();
}

}  // namespace lumo::app
