// The resource registry: owners, budgets, lookup, close, ended documents.
#include "app/services/resource_registry.hpp"

#include <algorithm>
#include <vector>

#include "frontend/call_args.hpp"

namespace lumo::app {

using nlohmann::json;

std::string no_resource(std::uint64_t rid) { return "no resource is held under the id " + std::to_string(rid); }

// One closer per kind: a second registration for the same kind replaces the first. A kind with no
// closer is still closed, by `forget` alone.
void ResourceRegistry::on_close(ResourceKind kind, std::function<void(std::uint64_t)> closer) {
  closers_[kind] = std::move(closer);
}

// Ids start at 1 and only count up, so the id of a closed resource does not come to name a newer
// one. No limit is checked here: a caller asks `budget` first, as `tray_new` does.
std::uint64_t ResourceRegistry::add(const DocumentKey& owner, ResourceKind kind, std::size_t pixel_bytes) {
  const std::uint64_t rid = next_rid_++;
  entries_.emplace(rid, Entry{owner, kind, pixel_bytes});
  charge(owner, 1, static_cast<long>(pixel_bytes), kind == ResourceKind::Tray ? 1 : 0);
  return rid;
}

// An unknown id is ignored, which lets `close` call this even when the closer has already dropped
// the entry. The charges are taken back before the erase because owner and bytes are read from the
// entry.
void ResourceRegistry::forget(std::uint64_t rid) {
  const auto it = entries_.find(rid);
  if (it == entries_.end()) return;
  const bool tray = it->second.kind == ResourceKind::Tray;
  charge(it->second.owner, -1, -static_cast<long>(it->second.pixel_bytes), tray ? -1 : 0);
  entries_.erase(it);
}

// The entry is still there while the closer runs, so the closer can look up its owner. Closers may
// close further resources, so the last step goes by `rid` again and not by `it`.
void ResourceRegistry::close(std::uint64_t rid) {
  const auto it = entries_.find(rid);
  if (it == entries_.end()) return;
  if (const auto closer = closers_.find(it->second.kind); closer != closers_.end() && closer->second)
    closer->second(rid);
  forget(rid);
}

// Only the difference is charged, and it may be negative: going from 4096 bytes to 1024 charges
// -3072. The id must be held, since `at` throws otherwise; room for growth is the caller's to
// check beforehand.
void ResourceRegistry::recharge(std::uint64_t rid, std::size_t now) {
  auto& res = entries_.at(rid);
  charge(res.owner, 0, static_cast<long>(now) - static_cast<long>(res.pixel_bytes), 0);
  res.pixel_bytes = now;
}

// The deltas are signed and the counters are not, hence the sums in `long`. Shell, document and
// view move together, so the three levels that `budget` compares stay in step.
void ResourceRegistry::charge(const DocumentKey& owner, long resources, long pixel_bytes, long trays) {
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
    // A level's entry goes once nothing is charged to it, so the maps do not grow with every
    // document that ever held something. Readers take a missing key as zero use.
    if (u.resources == 0 && u.pixel_bytes == 0 && u.trays == 0) level->erase(key);
  }
}

std::size_t ResourceRegistry::image_bytes_of_document(std::uint64_t document) const {
  const auto it = documents_.find(document);
  return it == documents_.end() ? 0 : it->second.pixel_bytes;
}

std::size_t ResourceRegistry::image_bytes_of_view(std::uint64_t view) const {
  const auto it = views_.find(view);
  return it == views_.end() ? 0 : it->second.pixel_bytes;
}

// Only answers whether there is room; nothing is reserved, so the charge has to follow through
// `add` or `recharge`.
Result<void> ResourceRegistry::budget(const DocumentKey& owner, std::size_t count, std::size_t image_bytes,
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
    // Compares with the room left instead of adding to the use, so a huge `count` cannot overflow;
    // the `min` keeps the room at zero if use is ever above the limit. With 4090 of 4096 held, 6
    // more pass and 7 fail.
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

const ResourceRegistry::Entry* ResourceRegistry::find(std::uint64_t rid) const {
  const auto it = entries_.find(rid);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<std::uint64_t> ResourceRegistry::held(const DocumentKey& caller, std::uint64_t rid) const {
  const auto* entry = find(rid);
  if (!entry || entry->owner != caller) return fail(no_resource(rid));
  return rid;
}

Result<std::uint64_t> ResourceRegistry::get(const DocumentKey& caller, const json& args, const char* key,
                                            ResourceKind kind) const {
  const auto rid = frontend::call_args::whole_of(args, key);
  if (!rid) return fail(std::string("missing argument `") + key + "` (a resource id)");
  // Ownership is settled before the kind, so the wrong-kind message is given only for the caller's
  // own resources. It also means `find` below cannot return null.
  if (auto held_rid = held(caller, *rid); !held_rid) return held_rid;
  if (find(*rid)->kind != kind)
    return fail("the resource " + std::to_string(*rid) + " is not of the kind this operation takes");
  return *rid;
}

void ResourceRegistry::document_gone(std::uint64_t document) {
  // The set answers `ended` and the deque keeps the order. A document is queued only when newly
  // inserted, so both hold the same ids, and the 4097th end drops the oldest.
  if (ended_.insert(document).second) {
    ended_order_.push_back(document);
    if (ended_order_.size() > kRememberedEnds) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
  }
  // The ids are gathered first because `close` erases from `entries_`, which must not happen under
  // the loop that walks it.
  std::vector<std::uint64_t> gone;
  for (const auto& [rid, entry] : entries_)
    if (entry.owner.document == document) gone.push_back(rid);
  for (auto rid : gone) close(rid);  // closing a menu may have closed later ones already
}

}  // namespace lumo::app
