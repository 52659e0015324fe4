// The window-operation table: queries, flags and the few actions pages may
// take on their window.
#include "platform/shell/window_operations.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "platform/shell/web_shell.hpp"

namespace lumo::platform {
namespace {

using nlohmann::json;

json point_json(Point p) { return {{"x", p.x}, {"y", p.y}}; }
json extent_json(Extent e) { return {{"width", e.width}, {"height", e.height}}; }
// An empty optional becomes JSON null, so a page can tell "no monitor" from a monitor whose name
// alone is null.
json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name ? json(*m->name) : json(nullptr)},
          {"position", point_json(m->position)},
          {"size", extent_json(m->size)},
          {"scaleFactor", m->scale}};
}

// Whatever the page sends: another type, or a number out of range, reads as 0.
long coordinate(const json& args, const char* name) {
  // On JSON that is not an object, find() gives end(), so null or array arguments also read as 0
  // instead of throwing.
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  // The range is checked before the cast because converting a double that does not fit a long is
  // undefined, and long has 32 bits on Windows. NaN fails both comparisons and gives 0. The cast
  // drops the fraction: 12.9 gives 12, -12.9 gives -12, and 2e9 gives 0.
  return v >= -1e9 && v <= 1e9 ? static_cast<long>(v) : 0;
}

using WindowOperation = std::function<Result<json>(HostWindow&, EngineView*, const json&)>;

// Built on the first call and not changed afterwards, so references into it stay valid for later
// callers.
const std::map<std::string, WindowOperation, std::less<>>& window_operations() {
  static const std::map<std::string, WindowOperation, std::less<>> table = [] {
    std::map<std::string, WindowOperation, std::less<>> t;
    // For operations that need only the window: the view and the arguments are dropped here.
    // emplace keeps the first entry under a name, so registering a name twice silently ignores the
    // second.
    const auto query = [&t](const char* name, std::function<json(HostWindow&)> fn) {
      t.emplace(name, [fn = std::move(fn)](HostWindow& w, EngineView*, const json&) -> Result<json> { return fn(w); });
    };
    // `query` is captured by reference, which holds only while the table is being built; the
    // stored function outlives that, so it copies `f`.
    const auto flag = [&query](const char* name, WindowFlag f) {
      query(name, [f](HostWindow& w) { return json(w.is(f)); });
    };
    query("window.title", [](HostWindow& w) { return json(w.title()); });
    query("window.theme", [](HostWindow& w) { return json(w.dark_theme() ? "dark" : "light"); });
    query("window.outer_position", [](HostWindow& w) { return point_json(w.outer_position()); });
    query("window.inner_position", [](HostWindow& w) { return point_json(w.inner_position()); });
    query("webview.position", [](HostWindow& w) { return point_json(w.view_position()); });
    query("window.inner_size", [](HostWindow& w) { return extent_json(w.inner_size()); });
    query("webview.size", [](HostWindow& w) { return extent_json(w.inner_size()); });
    query("window.outer_size", [](HostWindow& w) { return extent_json(w.outer_size()); });
    query("window.scale_factor", [](HostWindow& w) { return json(w.scale_factor()); });
    query("window.current_monitor", [](HostWindow& w) { return monitor_json(w.current_monitor()); });
    query("window.primary_monitor", [](HostWindow& w) { return monitor_json(w.primary_monitor()); });
    query("window.available_monitors", [](HostWindow& w) {
      json list = json::array();
      for (const auto& m : w.monitors()) list.push_back(monitor_json(m));
      return list;
    });
    // Registered directly because it reads the arguments. A missing coordinate counts as 0, so a
    // call without arguments asks about the point (0, 0).
    t.emplace("window.monitor_from_point", [](HostWindow& w, EngineView*, const json& args) -> Result<json> {
      return monitor_json(w.monitor_at({coordinate(args, "x"), coordinate(args, "y")}));
    });
    query("window.cursor_position", [](HostWindow& w) { return point_json(w.cursor_position()); });
    flag("window.is_always_on_top", WindowFlag::AlwaysOnTop);
    flag("window.is_closable", WindowFlag::Closable);
    flag("window.is_decorated", WindowFlag::Decorated);
    flag("window.is_enabled", WindowFlag::Enabled);
    flag("window.is_focused", WindowFlag::Focused);
    flag("window.is_fullscreen", WindowFlag::Fullscreen);
    flag("window.is_maximizable", WindowFlag::Maximizable);
    flag("window.is_resizable", WindowFlag::Resizable);
    flag("window.is_maximized", WindowFlag::Maximized);
    flag("window.is_minimizable", WindowFlag::Minimizable);
    flag("window.is_minimized", WindowFlag::Minimized);
    flag("window.is_visible", WindowFlag::Visible);
    // Changes the window although it goes through `query`; the page gets null as its answer.
    query("window.toggle_maximize", [](HostWindow& w) {
      w.toggle_maximize();
      return json(nullptr);
    });
    // Kept in the table so that these names are listed and fail with their own message, not as
    // unknown operations.
    for (const char* mobile : {"window.activity_name", "window.scene_identifier"})
      t.emplace(mobile, [](HostWindow&, EngineView*, const json&) -> Result<json> {
        return fail("this operation is only available on mobile");
      });
    // Without a view this does nothing and still succeeds with null.
    t.emplace("webview.toggle_devtools", [](HostWindow&, EngineView* view, const json&) -> Result<json> {
      if (view) view->toggle_devtools();
      return json(nullptr);
    });
    return t;
  }();
  return table;
}

}  // namespace

// `view` may be null, and an operation that uses it has to check. Names match exactly, case
// included.
Result<nlohmann::json> run_window_operation(const std::string& operation, HostWindow& window, EngineView* view,
                                            const nlohmann::json& args) {
  const auto& table = window_operations();
  const auto it = table.find(operation);
  if (it == table.end()) return fail("unknown window operation " + operation);
  return it->second(window, view, args);
}

}  // namespace lumo::platform

namespace lumo::platform {
const std::vector<std::string>& window_operation_names() {
  static const std::vector<std::string> names = [] {
    // These two have no table entry: run_window_operation would answer them as unknown, so they
    // must be handled before it is reached.
    std::vector<std::string> out{"window.list", "webview.list"};
    for (const auto& [name, op] : platform::window_operations()) out.push_back(name);
    // The map's names come out in order, but the two put in front do not belong there:
    // "window.list", for one, sorts after "window.is_visible".
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}
}  // namespace lumo::platform
