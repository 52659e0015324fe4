#pragma once
// The menu, tray and image services of the pages, and the resources they
// make. Every resource belongs to the document that made it: only that
// document can use or close it, and it goes when the document does.
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/call_table.hpp"
#include "platform/desktop/images.hpp"
#include "platform/desktop/menus.hpp"
#include "platform/desktop/tray.hpp"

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
// `image.rgba` answers an array of numbers up to this many bytes (a
// 512 × 512 image); larger images are read as base64 (`encoding: "base64"`).
inline constexpr std::size_t kMaxRgbaArrayBytes = 1u << 20;
// A menu within a menu within ...: deep enough for any real menu, shallow
// enough that walking a menu tree by recursion stays shallow. Counted over
// the whole tree: a menu's items are level 1.
inline constexpr int kMaxMenuDepth = 16;
// Image work (decoding, reading a file, base64 in and out) runs off the UI
// thread, one job per document at a time and this many over the shell; a
// document may have this many jobs waiting or running, more are refused.
inline constexpr std::size_t kImageWorkers = 2;
inline constexpr std::size_t kMaxImageJobsPerDocument = 4;
// Ended documents remembered, so that their late calls make nothing.
inline constexpr std::size_t kRememberedEnds = 4096;

struct ServiceHooks {
  // The native window of a window label (nullptr when there is none).
  std::function<platform::NativeWindow(const std::string& label)> native_window;
  // Every window label, for the application menu.
  std::function<std::vector<std::string>()> window_labels;
  // An event to one document's listeners.
  std::function<void(const DocumentKey&, const std::string& event, std::string payload_json)> emit_to_document;
  // The predefined Quit item.
  std::function<void()> request_exit;
  // The user pressed a key or button in the window a moment ago, and nothing
  // used that input yet; uses it. Empty: no check.
  std::function<bool(const std::string& label)> take_user_input;
  std::string app_name, app_version;
  // Runs `work` off the UI thread; false when it could not be started. With
  // `post_to_ui`, image work goes there; without them it runs in the call.
  std::function<bool(std::function<void()> work)> run_off_ui;
  // Any thread: runs `fn` on the UI thread.
  std::function<void(std::function<void()> fn)> post_to_ui;
};

class PageServices {
 public:
  PageServices(ServiceHooks hooks, platform::MenuHost& menus, platform::TrayHost& tray);
  ~PageServices();

  // Its operations: menu.*, tray.*, image.* and resources.close, by name.
  static const std::vector<std::string>& operations();
  static bool handles(std::string_view operation);
  // UI thread. `window` is the label of the caller's window. `answer` runs
  // once, on the UI thread: at once, or after image work done off it.
  using Answer = std::function<void(Result<nlohmann::json>)>;
  void call(const DocumentKey& caller, const std::string& window, const std::string& operation, nlohmann::json args,
            Answer answer);
  // The same answered in the call, its image work done in it too (tests, the fuzzer).
  Result<nlohmann::json> call(const DocumentKey& caller, const std::string& window, const std::string& operation,
                              const nlohmann::json& args);

  // UI thread: the document is gone (navigated, reloaded, removed, or its
  // window closed).
  void document_gone(std::uint64_t document);

  std::size_t resource_count() const { return resources_.size(); }
  // Pixel bytes charged to a document, a view, the shell (tests).
  std::size_t image_bytes_of_document(std::uint64_t document) const;
  std::size_t image_bytes_of_view(std::uint64_t view) const;
  std::size_t image_bytes() const { return shell_use_.pixel_bytes; }
  // Image jobs waiting or running (tests).
  std::size_t image_jobs() const { return queue_.size() + running_; }

 private:
  // An image's icons by side: scaled once, when it is made (large images,
  // off the UI thread) or at its first use as an icon of that size.
  using Icons = std::map<std::uint32_t, std::shared_ptr<const platform::Image>>;
  struct ImageRes {
    std::shared_ptr<const platform::Image> image;
    Icons icons;
  };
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
  struct TrayRes {
    std::string id;
    platform::TrayState state;
    std::optional<std::uint64_t> menu;
    std::string temp_dir;
  };
  struct Resource {
    DocumentKey owner;
    std::variant<ImageRes, ItemRes, MenuRes, TrayRes> value;
    std::size_t pixel_bytes = 0;  // charged to the owner
  };
  struct Use {
    std::size_t resources = 0, pixel_bytes = 0, trays = 0;
  };

  // One call as its handler sees it. A handler that answers later, after
  // work off the UI thread, sets `deferred` and answers through `answer`.
  struct Call {
    const DocumentKey& caller;
    const std::string& window;  // the caller's window label
    nlohmann::json& args;       // the handler may take what it needs out
    const Answer* answer = nullptr;  // null: everything in the call
    mutable bool deferred = false;
  };
  // Image work: `work` off the UI thread, then its result on the UI thread.
  using Finish = std::function<Result<nlohmann::json>(PageServices&)>;
  struct Job {
    DocumentKey owner;
    std::function<Finish()> work;
    Answer answer;
  };
  using Operations = CallTable<PageServices&, const Call&>;
  static const Operations& table();
  static void add_image_operations(Operations& t);
  static void add_menu_operations(Operations& t);
  static void add_item_operations(Operations& t);
  static void add_tray_operations(Operations& t);

  Result<nlohmann::json> close_resource(const Call& c);
  // Keeps a read image if the document is still there and has room for its pixels.
  Result<nlohmann::json> add_image(const DocumentKey& owner, Result<platform::Image> image, Icons icons = {});
  Result<nlohmann::json> image_pixels(const Call& c);
  // add_image for the document whose job is finishing.
  Result<nlohmann::json> add_image_result(Result<platform::Image> image, Icons icons);
  // Runs image work: queued off the UI thread when the call can be answered
  // later and the hooks allow it, else here.
  Result<nlohmann::json> image_work(const Call& c, std::function<Finish()> work);
  void start_jobs();
  // The image as an icon of `side` pixels, scaled once per image and size.
  Result<std::shared_ptr<const platform::Image>> icon_of(ImageRes& image, std::uint32_t side);
  std::size_t cost_of(const Resource& r) const;
  // Charges a changed resource's pixels anew.
  void recharge(std::uint64_t rid);
  void charge(const DocumentKey& owner, long resources, long pixel_bytes, long trays);
  bool ended(std::uint64_t document) const;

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

  std::optional<std::uint64_t> tray_by_id(const DocumentKey& caller, const std::string& id) const;
  // Reads one setting into a tray icon, as tray.new and the setters take it.
  Result<void> set_tray(const Call& c, TrayRes& t, const std::string& what);
  Result<nlohmann::json> tray_new(const Call& c);

  template <class T>
  Result<T*> get(const DocumentKey& caller, const nlohmann::json& args, const char* key = "rid");
  // Room in the document's, its view's and the shell's budgets for `count`
  // more resources, `image_bytes` more pixels and `trays` more tray icons.
  Result<void> budget(const DocumentKey& owner, std::size_t count, std::size_t image_bytes,
                      std::size_t trays = 0) const;
  std::uint64_t add(const DocumentKey& owner, decltype(Resource::value) value);
  void forget(std::uint64_t rid);
  // Checks a list of item specs bound for `container` before anything is
  // made: every existing item anywhere in it is the caller's, in no menu,
  // named once, and not the container or one above it; the tree stays within
  // kMaxMenuDepth. Counts the items the specs would make.
  Result<void> check_specs(const DocumentKey& owner, const nlohmann::json& specs, int level,
                           const std::vector<std::uint64_t>& above, std::vector<std::uint64_t>& named,
                           std::size_t& fresh) const;
  // Levels of the item's subtree, itself counted (bounded: trees are kept within kMaxMenuDepth).
  int height(std::uint64_t item) const;
  // Makes an item from a spec; every item it makes (submenus' items too) is
  // listed in `fresh`, for the caller to close again on a failure.
  Result<std::uint64_t> make_item(const DocumentKey& owner, const nlohmann::json& spec,
                                  std::vector<std::uint64_t>& fresh);
  Result<std::vector<std::uint64_t>> items_arg(const DocumentKey& caller, std::uint64_t container,
                                               const nlohmann::json& args);
  std::vector<std::uint64_t>* children_of(std::uint64_t container);
  nlohmann::json describe_item(std::uint64_t rid) const;
  std::vector<platform::MenuEntry> entries_of(std::uint64_t container) const;
  void close(std::uint64_t rid);
  void detach(std::uint64_t item);
  // What changed and must be drawn again: the menu tree holding `rid`, a
  // window's menu bar, a tray icon. `flush` draws only those.
  void touch(std::uint64_t rid);
  void touch_window(const std::string& label) { dirty_windows_.insert(label); }
  void touch_app_menu_windows();
  void touch_tray(std::uint64_t rid) { dirty_trays_.insert(rid); }
  std::optional<std::uint64_t> root_of(std::uint64_t rid) const;
  void flush();
  void render_window(const std::string& label);
  void on_chosen(std::uint64_t item);
  void install_window_menu(const std::string& label, std::optional<std::uint64_t> menu);

  ServiceHooks hooks_;
  platform::MenuHost& menus_;
  platform::TrayHost& tray_;
  std::map<std::uint64_t, Resource> resources_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Use> documents_, views_;
  Use shell_use_;
  std::set<std::uint64_t> trays_;
  std::set<std::uint64_t> dirty_menus_, dirty_trays_;
  std::set<std::string> dirty_windows_;
  // Documents that ended lately, in order: a call or a job's result that
  // comes after its document's end makes nothing.
  std::set<std::uint64_t> ended_;
  std::deque<std::uint64_t> ended_order_;
  std::deque<Job> queue_;
  std::set<std::uint64_t> busy_;  // documents with a job running
  std::size_t running_ = 0;
  std::optional<DocumentKey> job_owner_;  // while a job's result is taken in
  std::map<std::string, std::uint64_t> window_menus_;  // window label -> menu
  std::optional<std::uint64_t> app_menu_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumo::app
