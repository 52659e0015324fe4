// The tray service: tray icons, their settings, their menus and their clicks.
#include "app/services/tray_service.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "frontend/call_args.hpp"

namespace lumo::app {

using nlohmann::json;
using namespace frontend::call_args;

// The registry's closer captures `this` and the menu source is handed a reference to it, so the
// service has to stay at one address while either can call back.
TrayService::TrayService(ResourceRegistry& resources, IconSource& icons, MenuSource& menus,
                         const ServiceEnvironment& env, platform::TrayHost& tray)
    : resources_(resources), icons_(icons), menus_(menus), env_(env), tray_(tray) {
  resources_.on_close(ResourceKind::Tray, [this](std::uint64_t rid) { close_tray(rid); });
  menus_.watch(*this);
}

// The click and choice callbacks given to the tray host hold their own share of this flag. One
// that arrives late reads false and returns before it touches the destroyed service.
TrayService::~TrayService() { *alive_ = false; }

// Built on the first call and shared by every instance, which is why each operation is handed the
// service as an argument.
const ServiceOperations<TrayService>& TrayService::operations() {
  static const auto built = build_operations<TrayService>(&add_operations);
  return built;
}

// Runs as the registry's closer, whether the page removed the icon or its document ended. It
// leaves the registry alone, since `close` forgets the entry right after.
void TrayService::close_tray(std::uint64_t rid) {
  tray_.remove(rid);
  dirty_trays_.erase(rid);
  trays_.erase(rid);
}

// A changed menu shows on every tray icon that shows it.
void TrayService::menu_changed(std::uint64_t menu) {
  for (const auto& [rid, t] : trays_)
    if (t.menu == menu) touch_tray(rid);
}

void TrayService::menu_closed(std::uint64_t menu) {
  for (auto& [rid, t] : trays_)
    if (t.menu == menu) {
      // Only the menu's id is dropped here; the entries already in the drawn state are cleared by
      // `flush`.
      t.menu.reset();
      touch_tray(rid);
    }
}

// The set is moved out before the loop, so an id added while icons are being updated waits for the
// next flush. It is cleared explicitly because a moved-from set has no specified content.
void TrayService::flush() {
  const auto trays = std::move(dirty_trays_);
  dirty_trays_.clear();
  for (auto rid : trays) {
    const auto it = trays_.find(rid);
    if (it == trays_.end()) continue;
    auto& t = it->second;
    // `t.menu` is the menu's id and `t.state.menu` the entries as drawn. They are read anew here,
    // so several changes to one menu before a flush cost a single update.
    if (t.menu) t.state.menu = menus_.entries_of(*t.menu);
    else t.state.menu.reset();
    (void)tray_.update(rid, t.state);
  }
}

void TrayService::add_operations(ServiceOperations<TrayService>& t) {
  t.add("tray.new", &TrayService::tray_new);
  t.add("tray.get_by_id", [](TrayService& s, const Call& c) -> Result<json> {
    const auto id = text_of(c.args, "id");
    if (!id) return fail("missing argument `id`");
    const auto rid = s.tray_by_id(c.caller, *id);
    return rid ? json(*rid) : json(nullptr);
  });
  t.add("tray.remove_by_id", [](TrayService& s, const Call& c) -> Result<json> {
    const auto id = text_of(c.args, "id");
    if (!id) return fail("missing argument `id`");
    const auto rid = s.tray_by_id(c.caller, *id);
    // An unknown id, or one that another document uses, is answered with false and is not an
    // error. Otherwise the registry's `close` leads back to `close_tray`.
    if (!rid) return json(false);
    s.resources_.close(*rid);
    return json(true);
  });
  // Each setter takes the caller's tray icon `rid` and reads its one setting
  // as tray.new reads it.
  const std::pair<const char*, const char*> setters[] = {
      {"tray.set_icon", "icon"},       {"tray.set_icon_as_template", "asTemplate"},
      {"tray.set_menu", "menu"},       {"tray.set_show_menu_on_left_click", "menuOnLeftClick"},
      {"tray.set_title", "title"},     {"tray.set_tooltip", "tooltip"},
      {"tray.set_visible", "visible"}, {"tray.set_temp_dir_path", "tempDirPath"}};
  for (const auto& [name, setting] : setters)
    t.add(name, [what = std::string(setting)](TrayService& s, const Call& c) -> Result<json> {
      // `get` proves the id is a tray icon of the caller, so `at` below finds it: both maps gain
      // and lose a tray together.
      auto rid = s.resources_.get(c.caller, c.args, "rid", ResourceKind::Tray);
      if (!rid) return fail(rid.error());
      auto& tray = s.trays_.at(*rid);
      if (auto ok = s.set_tray(c, tray, what); !ok) return fail(ok.error());
      // Done after every setter, not just the icon's; for the others the size is unchanged and the
      // difference charged is zero. A failed `set_tray` returns earlier, with the old setting and
      // its charge both intact.
      s.resources_.recharge(*rid, tray.state.icon ? tray.state.icon->rgba.size() : 0);
      s.touch_tray(*rid);
      return json(nullptr);
    });
}

// Names are unique per document only, so two documents may each have an icon of the same name.
// `find` is not null here because a tray leaves `trays_` before the registry forgets it.
std::optional<std::uint64_t> TrayService::tray_by_id(const DocumentKey& caller, const std::string& id) const {
  for (const auto& [rid, t] : trays_)
    if (t.id == id && resources_.find(rid)->owner == caller) return rid;
  return std::nullopt;
}

// Works on any `TrayRes`, one being built by `tray_new` or one already shown, and neither charges
// nor draws: the caller does both. Each value is checked before it is stored, so a failure leaves
// `t` as it was.
Result<void> TrayService::set_tray(const Call& c, TrayRes& t, const std::string& what) {
  const json& args = c.args;
  if (what == "icon") {
    if (is_null_or_absent(args, "icon")) {
      t.state.icon.reset();
    } else {
      auto icon = icons_.icon(c.caller, args, "icon", platform::tray_icon_side());
      if (!icon) return fail(icon.error());
      // Only growth needs room, as the old icon's bytes are released by the exchange: from 1024 to
      // 4096 bytes asks for 3072, and a smaller icon asks for nothing. The resource count stays
      // the same, hence the 0.
      const std::size_t before = t.state.icon ? t.state.icon->rgba.size() : 0, after = (*icon)->rgba.size();
      if (after > before)
        if (auto room = resources_.budget(c.caller, 0, after - before); !room) return fail(room.error());
      t.state.icon = *icon;
    }
  } else if (what == "menu") {
    if (is_null_or_absent(args, "menu")) {
      t.menu.reset();
    } else {
      auto menu = resources_.get(c.caller, args, "menu", ResourceKind::Menu);
      if (!menu) return fail(menu.error());
      t.menu = *menu;
    }
  } else if (what == "tooltip" || what == "title") {
    auto text = bounded_text(args, what.c_str(), false);
    if (!text) return fail(text.error());
    (what == "tooltip" ? t.state.tooltip : t.state.title) = *text;
  } else if (what == "tempDirPath") {
    auto text = bounded_text(args, "tempDirPath", false);
    if (!text) return fail(text.error());
    // An empty text passes. Otherwise `/tmp/icons` is accepted and `tmp/icons` is refused.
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

// Everything is read into a local `TrayRes` first, so a bad argument fails before anything is
// registered and leaves nothing to undo.
Result<json> TrayService::tray_new(const Call& c) {
  const DocumentKey& caller = c.caller;
  const json& args = c.args;
  auto id = bounded_text(args, "id", false);
  if (!id) return fail(id.error());
  if (!id->empty() && tray_by_id(caller, *id)) return fail("a tray icon with the id `" + *id + "` exists");
  // Asks for one resource and one tray icon with no pixels, as the icon is not read yet;
  // `set_tray` asks for its bytes.
  if (auto room = resources_.budget(caller, 1, 0, 1); !room) return fail(room.error());
  TrayRes t;
  for (const char* what : {"icon", "menu", "tooltip", "title", "tempDirPath"})
    if (args.contains(what))
      if (auto ok = set_tray(c, t, what); !ok) return fail(ok.error());
  // A null flag counts as absent and keeps its default, while a null icon or menu above goes to
  // `set_tray`, which takes it as none.
  for (const char* what : {"visible", "menuOnLeftClick", "asTemplate"})
    if (args.contains(what) && !args[what].is_null())
      if (auto ok = set_tray(c, t, what); !ok) return fail(ok.error());
  const auto rid = resources_.add(caller, ResourceKind::Tray, t.state.icon ? t.state.icon->rgba.size() : 0);
  auto& tray = trays_.emplace(rid, std::move(t)).first->second;
  if (!id->empty()) {
    tray.id = *id;
  } else {
    // The page may have named another icon so already: its names, once.
    std::set<std::string> taken;
    for (const auto& [other, o] : trays_)
      if (other != rid && resources_.find(other)->owner == caller) taken.insert(o.id);
    // With rid 7 the name is `tray-7`; if the page already uses that, `tray-7-2` is tried, then
    // `tray-7-3`, until one is free.
    tray.id = "tray-" + std::to_string(rid);
    for (int n = 2; taken.count(tray.id); ++n) tray.id = "tray-" + std::to_string(rid) + "-" + std::to_string(n);
  }
  // The first state goes straight to `create` and not through `flush`, so the entries are filled
  // in here.
  if (tray.menu) tray.state.menu = menus_.entries_of(*tray.menu);
  auto created = tray_.create(
      rid, tray.state,
      [this, alive = alive_, rid](platform::TrayClick click) {
        if (!*alive) return;
        const auto it = trays_.find(rid);
        if (it == trays_.end()) return;
        const auto& t = it->second;
        const char* button = click.button == platform::TrayButton::Left    ? "left"
                             : click.button == platform::TrayButton::Right ? "right"
                                                                           : "middle";
        json payload{{"rid", rid},
                     {"id", t.id},
                     {"button", button},
                     {"double", click.double_click},
                     {"position", {{"x", click.x}, {"y", click.y}}}};
        if (env_.emit_to_document) env_.emit_to_document(resources_.find(rid)->owner, "tray:click", payload.dump());
      },
      [this, alive = alive_](std::uint64_t id) {
        if (*alive) menus_.chosen(id);
      });
  // Undone by hand with `forget`, because `close` would run `close_tray` and ask the host to
  // remove an icon it did not create.
  if (!created) {
    trays_.erase(rid);
    resources_.forget(rid);
    return fail(created.error());
  }
  return json{{"rid", rid}, {"id", tray.id}};
}

}  // namespace lumo::app
