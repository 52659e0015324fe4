#pragma once
// The resources pages make through the services (images, menus, items, tray
// icons): who owns each, what it costs, and the budgets per document, per
// view and over the shell. Every resource belongs to the document that made
// it: only that document can use or close it, and it goes when the document
// does. What a resource holds is its service's; the registry knows its owner,
// its kind and its cost.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/result.hpp"

namespace lumo::app {

// A document as the engine identifies it: the handle of its own event
// channel (the shell's, routed by the engine to that document alone), with
// the view and origin it was opened from.
struct DocumentKey {
  std::uint64_t view = 0;
  std::uint64_t document = 0;
  std::string origin;
  auto operator<=>(const DocumentKey&) const = default;
};

// What one document may hold: enough for any real menu bar, tray and icon
// set, little enough that a page making them in a loop cannot exhaust the
// shell. Image bytes count the pixels of every image the document holds and
// of every icon it shows, each icon at the size it is drawn (an item's or a
// tray icon's icon is scaled once, when attached).
inline constexpr std::size_t kMaxResourcesPerDocument = 4096;
inline constexpr std::size_t kMaxImageBytesPerDocument = 128u << 20;
// The same over all documents of one web view (its frames, and documents
// whose ending is still on its way) and over the whole shell: many frames of
// one origin do not multiply the budget.
inline constexpr std::size_t kMaxResourcesPerView = 8192;
inline constexpr std::size_t kMaxImageBytesPerView = 256u << 20;
inline constexpr std::size_t kMaxResourcesPerShell = 16384;
inline constexpr std::size_t kMaxImageBytesPerShell = 384u << 20;
// A tray holds a handful of icons for an application, not one per frame.
inline constexpr std::size_t kMaxTrayIconsPerShell = 8;
// Ended documents remembered, so that their late calls make nothing.
inline constexpr std::size_t kRememberedEnds = 4096;

enum class ResourceKind { Image, Menu, Item, Tray };

// One text for an unknown id and for another document's: a page learns
// nothing about resources it does not hold.
std::string no_resource(std::uint64_t rid);

class ResourceRegistry {
 public:
  struct Entry {
    DocumentKey owner;
    ResourceKind kind{};
    std::size_t pixel_bytes = 0;  // charged to the owner
  };

  // What the service of `kind` does when one of its resources is closed (by
  // the page, with a menu that held it, or with its document): let go of
  // what it holds for it, and close what goes with it. The registry forgets
  // the resource after.
  void on_close(ResourceKind kind, std::function<void(std::uint64_t rid)> closer);

  // Room in the document's, its view's and the shell's budgets for `count`
  // more resources, `image_bytes` more pixels and `trays` more tray icons.
  Result<void> budget(const DocumentKey& owner, std::size_t count, std::size_t image_bytes,
                      std::size_t trays = 0) const;
  // A new resource, its pixels charged to its owner (a tray icon counts as one).
  std::uint64_t add(const DocumentKey& owner, ResourceKind kind, std::size_t pixel_bytes);
  // Charges a changed resource's pixels anew.
  void recharge(std::uint64_t rid, std::size_t pixel_bytes);
  // Drops the resource and its charges, without its service's closing.
  void forget(std::uint64_t rid);
  // Its service's closing, then forget.
  void close(std::uint64_t rid);

  const Entry* find(std::uint64_t rid) const;
  // The caller's resource of `kind` under the argument `key`.
  Result<std::uint64_t> get(const DocumentKey& caller, const nlohmann::json& args, const char* key,
                            ResourceKind kind) const;
  // `rid`, when the caller holds it.
  Result<std::uint64_t> held(const DocumentKey& caller, std::uint64_t rid) const;

  // The document is gone: its resources are closed, and it is remembered for
  // a while so that calls and jobs already on their way make nothing.
  void document_gone(std::uint64_t document);
  bool ended(std::uint64_t document) const { return ended_.count(document) > 0; }

  std::size_t count() const { return entries_.size(); }
  // Pixel bytes charged to a document, a view, the shell.
  std::size_t image_bytes_of_document(std::uint64_t document) const;
  std::size_t image_bytes_of_view(std::uint64_t view) const;
  std::size_t image_bytes() const { return shell_use_.pixel_bytes; }

 private:
  struct Use {
    std::size_t resources = 0, pixel_bytes = 0, trays = 0;
  };
  void charge(const DocumentKey& owner, long resources, long pixel_bytes, long trays);

  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Use> documents_, views_;
  Use shell_use_;
  std::map<ResourceKind, std::function<void(std::uint64_t)>> closers_;
  // Documents that ended lately, in order.
  std::set<std::uint64_t> ended_;
  std::deque<std::uint64_t> ended_order_;
};

}  // namespace lumo::app
