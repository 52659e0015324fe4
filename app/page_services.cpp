#include "app/page_services.hpp"

#include <algorithm>
#include <filesystem>
#include <exception>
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

// Bytes as an array of numbers 0..255 or as a base64 text, at most `max`;
// `key` names the argument in errors.
Result<std::vector<std::uint8_t>> bytes_of(const json& value, const char* key, std::size_t max) {
  const auto* it = &value;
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

// An image as a job hands it over: with its icons already scaled when it
// is large (scaling a large image takes long; done here, off the UI thread).
struct Made {
  Result<platform::Image> image;
  std::map<std::uint32_t, std::shared_ptr<const platform::Image>> icons;
};

constexpr std::uint64_t kIconsMadeAheadAbovePixels = 256 * 256;

std::shared_ptr<Made> with_icons(Result<platform::Image> image) {
  auto made = std::make_shared<Made>(Made{std::move(image), {}});
  if (!made->image || std::uint64_t(made->image->width) * made->image->height <= kIconsMadeAheadAbovePixels)
    return made;
  for (const auto side : {platform::menu_icon_side(), platform::tray_icon_side()})
    if (!made->icons.count(side))
      if (auto scaled = platform::scale_image(*made->image, side))
        made->icons[side] = std::make_shared<const platform::Image>(std::move(scaled.value()));
  return made;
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
  auto& res = resources_.emplace(rid, Resource{owner, std::move(value), 0}).first->second;
  res.pixel_bytes = cost_of(res);
  const bool tray = std::holds_alternative<TrayRes>(res.value);
  if (tray) trays_.insert(rid);
  charge(owner, 1, static_cast<long>(res.pixel_bytes), tray ? 1 : 0);
  return rid;
}

void PageServices::forget(std::uint64_t rid) {
  const auto it = resources_.find(rid);
  if (it == resources_.end()) return;
  const bool tray = trays_.erase(rid) > 0;
  charge(it->second.owner, -1, -static_cast<long>(it->second.pixel_bytes), tray ? -1 : 0);
  resources_.erase(it);
}

std::size_t PageServices::cost_of(const Resource& r) const {
  const auto size = [](const std::shared_ptr<const platform::Image>& image) { return image ? image->rgba.size() : 0; };
  if (const auto* i = std::get_if<ImageRes>(&r.value)) return size(i->image);
  if (const auto* m = std::get_if<ItemRes>(&r.value)) return size(m->icon);
  if (const auto* t = std::get_if<TrayRes>(&r.value)) return size(t->state.icon);
  return 0;
}

void PageServices::recharge(std::uint64_t rid) {
  auto& res = resources_.at(rid);
  const std::size_t now = cost_of(res);
  charge(res.owner, 0, static_cast<long>(now) - static_cast<long>(res.pixel_bytes), 0);
  res.pixel_bytes = now;
}

void PageServices::charge(const DocumentKey& owner, long resources, long pixel_bytes, long trays) {
  const auto apply = [&](Use& u) {
    u.resources = static_cast<std::size_t>(static_cast<long>(u.resources) + resources);
    u.pixel_bytes = static_cast<std::size_t>(static_cast<long>(u.pixel_bytes) + pixel_bytes);
    u.trays = static_cast<std::size_t>(static_cast<long>(u.trays) + trays);
  };
  apply(shell_use_);
  for (auto* level : {&documents_, &views_}) {
    const std::uint64_t key = level == &documents_ ? owner.document : owner.view;
    auto& u = (*level)[key];
    apply(u);
    if (u.resources == 0 && u.pixel_bytes == 0 && u.trays == 0) level->erase(key);
  }
}

std::size_t PageServices::image_bytes_of_document(std::uint64_t document) const {
  const auto it = documents_.find(document);
  return it == documents_.end() ? 0 : it->second.pixel_bytes;
}

std::size_t PageServices::image_bytes_of_view(std::uint64_t view) const {
  const auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.pixel_bytes;
}

Result<void> PageServices::budget(const DocumentKey& owner, std::size_t count, std::size_t image_bytes,
                                  std::size_t trays) const {
  const auto use = [](const std::map<std::uint64_t, Use>& level, std::uint64_t key) {
    const auto it = level.find(key);
    return it == level.end() ? Use{} : it->second;
  };
  const struct {
    const char* who;
    Use use;
    std::size_t max_resources, max_bytes;
  } levels[] = {{"a document", use(documents_, owner.document), kMaxResourcesPerDocument, kMaxImageBytesPerDocument},
                {"the documents of a window", use(views_, owner.view), kMaxResourcesPerView, kMaxImageBytesPerView},
                {"all pages together", shell_use_, kMaxResourcesPerShell, kMaxImageBytesPerShell}};
  for (const auto& l : levels) {
    if (count > l.max_resources - std::min(l.use.resources, l.max_resources))
      return fail(std::string(l.who) + " may hold at most " + std::to_string(l.max_resources) +
                  " menus, items, tray icons and images; " + std::to_string(l.use.resources) +
                  " are held and this asks for " + std::to_string(count) + " more");
    if (image_bytes > l.max_bytes - std::min(l.use.pixel_bytes, l.max_bytes))
      return fail(std::string(l.who) + "'s images may hold at most " + std::to_string(l.max_bytes) +
                  " bytes of pixels; " + std::to_string(l.use.pixel_bytes) + " are held and the new image has " +
                  std::to_string(image_bytes));
  }
  if (trays > kMaxTrayIconsPerShell - std::min(shell_use_.trays, kMaxTrayIconsPerShell))
    return fail("the pages may show at most " + std::to_string(kMaxTrayIconsPerShell) + " tray icons");
  return {};
}

bool PageServices::ended(std::uint64_t document) const { return ended_.count(document) > 0; }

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

void PageServices::call(const DocumentKey& caller, const std::string& window, const std::string& op, json args,
                        Answer answer) {
  // Resources need an owner the engine vouches for: the page's bridge sends
  // its channel with these calls. A document that has ended makes nothing.
  if (caller.document == 0) return answer(fail("the calling page has no event channel open (argument `channel`)"));
  if (ended(caller.document)) return answer(fail("the calling page is gone"));
  const auto* handler = table().find(op);
  if (!handler) return answer(fail(frontend::not_found_text(op)));
  const Call c{caller, window, args, &answer};
  auto result = (*handler)(*this, c);
  flush();
  if (!c.deferred) answer(std::move(result));
}

Result<json> PageServices::call(const DocumentKey& caller, const std::string& window, const std::string& op,
                                const json& args) {
  if (caller.document == 0) return fail("the calling page has no event channel open (argument `channel`)");
  if (ended(caller.document)) return fail("the calling page is gone");
  const auto* handler = table().find(op);
  if (!handler) return fail(frontend::not_found_text(op));
  json own = args;
  auto result = (*handler)(*this, Call{caller, window, own});
  flush();
  return result;
}

Result<json> PageServices::close_resource(const Call& c) {
  const auto rid = rid_of(c.args, "rid");
  if (!rid) return fail("missing argument `rid` (a resource id)");
  const auto it = resources_.find(*rid);
  if (it == resources_.end() || it->second.owner != c.caller) return fail(no_resource(*rid));
  close(*rid);
  return json(nullptr);
}

// ---- images -------------------------------------------------------------------

void PageServices::add_image_operations(Operations& t) {
  // Each checks the room for one more resource first: a full document reads no image.
  t.add("image.new", [](PageServices& s, const Call& c) -> Result<json> {
    const auto w = rid_of(c.args, "width"), h = rid_of(c.args, "height");
    if (!w || !h) return fail("`width` and `height` must be whole numbers");
    if (auto ok = platform::check_image_size(*w, *h); !ok) return fail(ok.error());
    // The size is known before a byte is decoded: the budget first.
    const std::size_t bytes = static_cast<std::size_t>(*w * *h * 4);
    if (auto room = s.budget(c.caller, 1, bytes); !room) return fail(room.error());
    const auto it = c.args.find("rgba");
    if (it == c.args.end()) return fail("missing argument `rgba`");
    if ((it->is_string() && it->get_ref<const std::string&>().size() / 4 * 3 > bytes + 3) ||
        (it->is_array() && it->size() > bytes))
      return fail("the RGBA data holds more than " + std::to_string(bytes) + " bytes; " + std::to_string(*w) +
                  " × " + std::to_string(*h) + " needs " + std::to_string(bytes));
    json rgba = std::move(*it);
    return s.image_work(c, [rgba = std::move(rgba), width = *w, height = *h, bytes]() mutable -> Finish {
      auto data = bytes_of(rgba, "rgba", bytes);
      auto image = data ? platform::image_from_rgba(std::move(data.value()), width, height)
                        : Result<platform::Image>(fail(data.error()));
      return [made = with_icons(std::move(image))](PageServices& s) {
        return s.add_image_result(std::move(made->image), std::move(made->icons));
      };
    });
  });
  t.add("image.from_bytes", [](PageServices& s, const Call& c) -> Result<json> {
    if (auto room = s.budget(c.caller, 1, 0); !room) return fail(room.error());
    const auto it = c.args.find("bytes");
    if (it == c.args.end()) return fail("missing argument `bytes`");
    json bytes = std::move(*it);
    return s.image_work(c, [bytes = std::move(bytes)]() mutable -> Finish {
      auto data = bytes_of(bytes, "bytes", platform::kMaxEncodedImageBytes);
      auto image = data ? platform::decode_image(*data) : Result<platform::Image>(fail(data.error()));
      return [made = with_icons(std::move(image))](PageServices& s) {
        return s.add_image_result(std::move(made->image), std::move(made->icons));
      };
    });
  });
  t.add("image.from_path", [](PageServices& s, const Call& c) -> Result<json> {
    if (auto room = s.budget(c.caller, 1, 0); !room) return fail(room.error());
    const auto path = text_of(c.args, "path");
    if (!path) return fail("missing argument `path`");
    if (auto ok = platform::check_image_path(*path); !ok) return fail(ok.error());
    return s.image_work(c, [path = *path]() -> Finish {
      auto image = platform::read_image_file(path);
      return [made = with_icons(std::move(image))](PageServices& s) {
        return s.add_image_result(std::move(made->image), std::move(made->icons));
      };
    });
  });
  t.add("image.rgba", &PageServices::image_pixels);
  t.add("image.size", [](PageServices& s, const Call& c) -> Result<json> {
    auto image = s.get<ImageRes>(c.caller, c.args);
    if (!image) return fail(image.error());
    const auto& im = *(*image)->image;
    return json{{"width", im.width}, {"height", im.height}};
  });
}

Result<json> PageServices::image_work(const Call& c, std::function<Finish()> work) {
  if (!c.answer || !hooks_.run_off_ui || !hooks_.post_to_ui) {
    // In the call: the owner is the caller, alive now.
    job_owner_ = c.caller;
    auto finish = work();
    auto result = finish(*this);
    job_owner_.reset();
    return result;
  }
  std::size_t mine = busy_.count(c.caller.document);
  for (const auto& j : queue_) mine += j.owner.document == c.caller.document;
  if (mine >= kMaxImageJobsPerDocument)
    return fail("a page may have at most " + std::to_string(kMaxImageJobsPerDocument) +
                " images being read or written at once");
  queue_.push_back(Job{c.caller, std::move(work), *c.answer});
  c.deferred = true;
  start_jobs();
  return json(nullptr);
}

void PageServices::start_jobs() {
  for (auto it = queue_.begin(); it != queue_.end() && running_ < kImageWorkers;) {
    if (busy_.count(it->owner.document)) {
      ++it;
      continue;
    }
    Job job = std::move(*it);
    it = queue_.erase(it);
    busy_.insert(job.owner.document);
    ++running_;
    auto shared = std::make_shared<Job>(std::move(job));
    const auto done = [this, alive = alive_, shared](Finish finish) {
      if (!*alive) return;
      busy_.erase(shared->owner.document);
      --running_;
      Result<json> result = fail("the calling page is gone");
      if (!ended(shared->owner.document)) {
        job_owner_ = shared->owner;
        result = finish(*this);
        job_owner_.reset();
      }
      flush();
      shared->answer(std::move(result));
      start_jobs();
    };
    const bool started = hooks_.run_off_ui([shared, done, post = hooks_.post_to_ui] {
      Finish finish;
      try {
        finish = shared->work();
      } catch (const std::exception& e) {
        finish = [text = std::string(e.what())](PageServices&) -> Result<json> { return fail(text); };
      }
      shared->work = nullptr;  // what it held (the page's bytes) goes here, off the UI thread
      post([done, finish = std::move(finish)] { done(finish); });
    });
    if (!started) {
      busy_.erase(shared->owner.document);
      --running_;
      shared->answer(fail("the image could not be read: no worker is available"));
      it = queue_.begin();  // the answer may have changed the queue
    }
  }
}

Result<json> PageServices::add_image_result(Result<platform::Image> image, Icons icons) {
  if (!job_owner_) return fail("the calling page is gone");
  return add_image(*job_owner_, std::move(image), std::move(icons));
}

Result<json> PageServices::add_image(const DocumentKey& owner, Result<platform::Image> image, Icons icons) {
  if (!image) return fail(image.error());
  if (ended(owner.document)) return fail("the calling page is gone");
  if (auto room = budget(owner, 1, image->rgba.size()); !room) return fail(room.error());
  const auto w = image->width, h = image->height;
  const auto rid =
      add(owner, ImageRes{std::make_shared<const platform::Image>(std::move(image.value())), std::move(icons)});
  return json{{"rid", rid}, {"width", w}, {"height", h}};
}

Result<json> PageServices::image_pixels(const Call& c) {
  auto image = get<ImageRes>(c.caller, c.args);
  if (!image) return fail(image.error());
  std::shared_ptr<const platform::Image> im = (*image)->image;
  const auto encoding = text_of(c.args, "encoding");
  if (encoding && *encoding == "base64")
    // Encoded off the UI thread, one such answer per document at a time.
    return image_work(c, [im]() -> Finish {
      auto text = std::make_shared<std::string>(common::base64_encode(im->rgba));
      return [text](PageServices&) -> Result<json> { return json(std::move(*text)); };
    });
  if (encoding && *encoding != "array") return fail("`encoding` is \"array\" or \"base64\"");
  if (im->rgba.size() > kMaxRgbaArrayBytes)
    return fail("the image has " + std::to_string(im->rgba.size()) + " bytes of pixels, more than " +
                std::to_string(kMaxRgbaArrayBytes) + " are read as base64 text (`encoding: \"base64\"`)");
  return json(im->rgba);
}

Result<std::shared_ptr<const platform::Image>> PageServices::icon_of(ImageRes& image, std::uint32_t side) {
  auto& cached = image.icons[side];
  if (!cached) {
    auto scaled = platform::scale_image(*image.image, side);
    if (!scaled) {
      image.icons.erase(side);
      return fail(scaled.error());
    }
    cached = std::make_shared<const platform::Image>(std::move(scaled.value()));
  }
  return cached;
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

Result<std::uint64_t> PageServices::make_item(const DocumentKey& owner, const json& spec,
                                              std::vector<std::uint64_t>& fresh) {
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
    auto icon = icon_of(**image, platform::menu_icon_side());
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
          for (auto c : children) std::get<ItemRes>(resources_.at(c).value).parent.reset();
          return fail(made.error());
        }
        children.push_back(*made);
        // Claimed until the submenu exists, so no item is placed twice.
        std::get<ItemRes>(resources_.at(*made).value).parent = 0;
      }
    }
  }
  if (item.icon)
    if (auto room = budget(owner, 0, item.icon->rgba.size()); !room) return fail(room.error());
  const auto rid = add(owner, std::move(item));
  fresh.push_back(rid);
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
  std::vector<std::uint64_t> fresh;  // made by this call, at any level: closed again on failure
  const auto undo = [&](std::string error) -> Result<std::vector<std::uint64_t>> {
    // The page's own items first leave whatever new submenu took them, so
    // closing the new items cannot take them along.
    for (auto r : named) {
      const auto it = resources_.find(r);
      if (it == resources_.end()) continue;
      auto& item = std::get<ItemRes>(it->second.value);
      if (item.parent && std::find(fresh.begin(), fresh.end(), *item.parent) != fresh.end())
        if (auto* siblings = children_of(*item.parent)) std::erase(*siblings, r);
      if (item.parent && (*item.parent == 0 || *item.parent == container ||
                          std::find(fresh.begin(), fresh.end(), *item.parent) != fresh.end()))
        item.parent.reset();
    }
    for (auto r : made)
      if (auto it = resources_.find(r); it != resources_.end())
        if (auto* item = std::get_if<ItemRes>(&it->second.value); item && item->parent == container)
          item->parent.reset();
    for (auto r : fresh) close(r);
    return fail(std::move(error));
  };
  for (const auto& spec : items) {
    auto rid = make_item(caller, spec, fresh);
    if (!rid) return undo(rid.error());
    // Claimed at once, so the same item cannot be placed twice by one call.
    std::get<ItemRes>(resources_.at(*rid).value).parent = container;
    made.push_back(*rid);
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
    touch(rid);
    detach(rid);
  }
  for (auto c : children) {
    std::get<ItemRes>(resources_.at(c).value).parent.reset();
    close(c);
  }
  if (std::holds_alternative<TrayRes>(resources_.at(rid).value)) {
    tray_.remove(rid);
    dirty_trays_.erase(rid);
  }
  if (std::holds_alternative<MenuRes>(resources_.at(rid).value)) {
    for (auto w = window_menus_.begin(); w != window_menus_.end();) {
      if (w->second != rid) {
        ++w;
        continue;
      }
      touch_window(w->first);
      w = window_menus_.erase(w);
    }
    if (app_menu_ == rid) {
      app_menu_.reset();
      touch_app_menu_windows();
    }
    for (auto t : trays_)
      if (auto* tray = std::get_if<TrayRes>(&resources_.at(t).value); tray && tray->menu == rid) {
        tray->menu.reset();
        touch_tray(t);
      }
    dirty_menus_.erase(rid);
  }
  forget(rid);
}

std::optional<std::uint64_t> PageServices::root_of(std::uint64_t rid) const {
  // Up through the submenus: at most kMaxMenuDepth steps.
  for (std::optional<std::uint64_t> at = rid; at;) {
    const auto it = resources_.find(*at);
    if (it == resources_.end()) return std::nullopt;
    if (std::holds_alternative<MenuRes>(it->second.value)) return *at;
    const auto* item = std::get_if<ItemRes>(&it->second.value);
    at = item ? item->parent : std::nullopt;
  }
  return std::nullopt;
}

void PageServices::touch(std::uint64_t rid) {
  if (const auto root = root_of(rid)) dirty_menus_.insert(*root);
}

void PageServices::touch_app_menu_windows() {
  for (const auto& label : hooks_.window_labels ? hooks_.window_labels() : std::vector<std::string>{})
    if (!window_menus_.count(label)) touch_window(label);
}

void PageServices::flush() {
  if (dirty_menus_.empty() && dirty_windows_.empty() && dirty_trays_.empty()) return;
  // A changed menu shows wherever it is installed: windows and tray icons.
  for (auto menu : dirty_menus_) {
    if (app_menu_ == menu) touch_app_menu_windows();
    for (const auto& [label, installed] : window_menus_)
      if (installed == menu) touch_window(label);
    for (auto t : trays_)
      if (std::get<TrayRes>(resources_.at(t).value).menu == menu) touch_tray(t);
  }
  dirty_menus_.clear();
  const auto windows = std::move(dirty_windows_);
  const auto trays = std::move(dirty_trays_);
  dirty_windows_.clear();
  dirty_trays_.clear();
  for (const auto& label : windows) render_window(label);
  for (auto rid : trays) {
    const auto it = resources_.find(rid);
    if (it == resources_.end()) continue;
    auto& t = std::get<TrayRes>(it->second.value);
    if (t.menu) t.state.menu = entries_of(*t.menu);
    else t.state.menu.reset();
    (void)tray_.update(rid, t.state);
  }
}

void PageServices::render_window(const std::string& label) {
  const auto own = window_menus_.find(label);
  const std::optional<std::uint64_t> menu = own != window_menus_.end() ? std::optional(own->second) : app_menu_;
  platform::NativeWindow native = hooks_.native_window ? hooks_.native_window(label) : nullptr;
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
  if (item->kind == MenuEntry::Kind::Check) {
    touch(rid);
    flush();
  }
  if (hooks_.emit_to_document) hooks_.emit_to_document(owner, "menu:chosen", payload.dump());
}

void PageServices::install_window_menu(const std::string& label, std::optional<std::uint64_t> menu) {
  if (menu) window_menus_[label] = *menu;
  else window_menus_.erase(label);
  touch_window(label);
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
  touch(menu);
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
  touch(*menu);
  detach(*item);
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
  touch(*menu);
  detach(item);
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
  touch_app_menu_windows();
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
      const auto rid = *rid_of(c.args, "rid");
      s.recharge(rid);
      s.touch(rid);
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
    auto icon = s.icon_of(**image, platform::menu_icon_side());
    if (!icon) return fail(icon.error());
    const std::size_t before = item.icon ? item.icon->rgba.size() : 0, after = (*icon)->rgba.size();
    if (after > before)
      if (auto room = s.budget(c.caller, 0, after - before); !room) return fail(room.error());
    item.icon = *icon;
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
      const auto rid = *rid_of(c.args, "rid");
      s.recharge(rid);
      s.touch_tray(rid);
      return json(nullptr);
    });
}

std::optional<std::uint64_t> PageServices::tray_by_id(const DocumentKey& caller, const std::string& id) const {
  for (auto rid : trays_)
    if (const auto& res = resources_.at(rid); res.owner == caller && std::get<TrayRes>(res.value).id == id) return rid;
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
      auto icon = icon_of(**image, platform::tray_icon_side());
      if (!icon) return fail(icon.error());
      const std::size_t before = t.state.icon ? t.state.icon->rgba.size() : 0, after = (*icon)->rgba.size();
      if (after > before)
        if (auto room = budget(c.caller, 0, after - before); !room) return fail(room.error());
      t.state.icon = *icon;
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
  if (auto room = budget(caller, 1, 0, 1); !room) return fail(room.error());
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
    // The page may have named another icon so already: its names, once.
    std::set<std::string> taken;
    for (auto other : trays_)
      if (const auto& o = resources_.at(other); other != rid && o.owner == caller)
        taken.insert(std::get<TrayRes>(o.value).id);
    tray.id = "tray-" + std::to_string(rid);
    for (int n = 2; taken.count(tray.id); ++n) tray.id = "tray-" + std::to_string(rid) + "-" + std::to_string(n);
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
  // Remembered for a while: calls and jobs already on their way make nothing.
  if (ended_.insert(document).second) {
    ended_order_.push_back(document);
    if (ended_order_.size() > kRememberedEnds) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
  }
  std::vector<Answer> dropped;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->owner.document != document) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->answer));
    it = queue_.erase(it);
  }
  std::vector<std::uint64_t> gone;
  for (const auto& [rid, res] : resources_)
    if (res.owner.document == document) gone.push_back(rid);
  for (auto rid : gone) close(rid);  // closing a menu may have closed later ones already
  flush();
  for (auto& answer : dropped) answer(fail("the calling page is gone"));
}

}  // namespace lumo::app
