#include "platform/shell/shell_core.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/base/open_address.hpp"
#include "platform/base/system.hpp"
#include "platform/shell/call_body.hpp"

namespace lumo::platform::shell {
namespace {

using nlohmann::json;

constexpr char kAssetScheme[] = "lumo";
constexpr char kIpcScheme[] = "lumo-ipc";
// The request a document makes to open a streamed event channel; its answer
// stays open and carries that document's events, one batch per line.
constexpr char kChannelCommand[] = "event.channel";
// A streamed channel's document tells how many batches its listeners have been handed.
constexpr char kAckCommand[] = "event.ack";
// Channels carry what a document listens to: they are the event grant's.
constexpr char kListenCommand[] = "event.listen";
// A channel's request and an acknowledgement carry a key, a token and a count.
constexpr std::size_t kMaxTransportBodyBytes = 4096;
// Events per batch. A page acknowledges at its next animation frame, so a
// burst runs at about one batch per frame: this many keeps it above 50,000
// events a second at 60 Hz, and a page hands them out in a few milliseconds
// (the page side spreads a longer batch over several tasks).
constexpr std::size_t kEventsPerFlush = 1000;
// Events emitted while nothing is in flight wait this long, so that a
// handful emitted together go as one batch.
constexpr auto kFlushInterval = std::chrono::milliseconds(8);
constexpr auto kCleanupDrain = std::chrono::milliseconds(1500);
// The bridge's own messages are small; anything larger is not read.
constexpr std::size_t kMaxMessageBytes = 4096;
// A document asks once; a page asking without end gets no more than this.
constexpr std::size_t kMaxChannelsPerFrame = 16;
// The shell's own loads of the splash not yet seen starting; an engine that
// reports them under another spelling cannot make the list grow.
constexpr std::size_t kMaxOwnNavigations = 8;
// Run in the top document, in the shell's own script world, when the page's
// streamed channels were cut while its documents stayed: every document of
// the page hears it from the top window, which a frame cannot pose as, and
// its bridge opens a new channel (a few a second at most) with its listeners.
constexpr char kStreamsLostScript[] =
    "(function tell(w) {"
    " try { w.postMessage({ lumoChannelLost: true }, '*'); } catch (e) {}"
    " for (let i = 0; i < w.frames.length; i++) tell(w.frames[i]);"
    "})(window);";
// Addresses a new-window request may hand to the system's handler.
constexpr const char* kExternalSchemes[] = {"http", "https", "mailto", "tel"};

void log_line(const std::string& line) {
  platform::log_line("orkano-lumo: " + line);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string asset_url(const std::string& page) { return std::string(kAssetScheme) + "://localhost/" + page; }

std::string scheme_of(const std::string& uri) {
  const auto sep = uri.find("://");
  return sep == std::string::npos ? std::string() : uri.substr(0, sep);
}

// The scheme before the first ':' (mailto: and tel: have no "//"), in lower case.
std::string lower_scheme(const std::string& uri) {
  const auto sep = uri.find(':');
  if (sep == std::string::npos || sep == 0) return {};
  std::string scheme = uri.substr(0, sep);
  for (auto& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

// The path of an address, without query and fragment ("/" when it has none).
std::string path_of(const std::string& uri) {
  const auto sep = uri.find("://");
  if (sep == std::string::npos) return "/";
  const auto start = uri.find('/', sep + 3);
  if (start == std::string::npos) return "/";
  const auto end = uri.find_first_of("?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The command a page call names: its address's path, without the slash.
std::string command_of(const std::string& uri) {
  const std::string path = path_of(uri);
  return percent_decode(path.starts_with("/") ? path.substr(1) : path);
}

std::string ipc_answer(ReplyKind kind, json value) {
  if (kind == ReplyKind::Dropped) return {};
  json answer = {{"ok", kind == ReplyKind::Ok}};
  answer[kind == ReplyKind::Ok ? "value" : "error"] = std::move(value);
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    default: return "Service Unavailable";
  }
}

ResourceResponse ipc_response(int status, const std::string& origin, std::string body,
                              const char* type = "application/json") {
  ResourceResponse r;
  r.status = status;
  r.reason = reason_of(status);
  r.headers = {{"Content-Type", type},
               // Only the document that asked may read its answer.
               {"Access-Control-Allow-Origin", origin},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

// ---- window operations: one table over the host's window --------------------------

json point_json(Point p) { return {{"x", p.x}, {"y", p.y}}; }
json extent_json(Extent e) { return {{"width", e.width}, {"height", e.height}}; }
json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"name", m->name ? json(*m->name) : json(nullptr)},
          {"position", point_json(m->position)},
          {"size", extent_json(m->size)},
          {"scaleFactor", m->scale}};
}

// Whatever the page sends: another type, or a number out of range, reads as 0.
long coordinate(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  return v >= -1e9 && v <= 1e9 ? static_cast<long>(v) : 0;
}

using WindowOperation = std::function<Result<json>(HostWindow&, EngineView*, const json&)>;

const std::map<std::string, WindowOperation, std::less<>>& window_operations() {
  static const std::map<std::string, WindowOperation, std::less<>> table = [] {
    std::map<std::string, WindowOperation, std::less<>> t;
    const auto query = [&t](const char* name, std::function<json(HostWindow&)> fn) {
      t.emplace(name, [fn = std::move(fn)](HostWindow& w, EngineView*, const json&) -> Result<json> { return fn(w); });
    };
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
    query("window.toggle_maximize", [](HostWindow& w) {
      w.toggle_maximize();
      return json(nullptr);
    });
    for (const char* mobile : {"window.activity_name", "window.scene_identifier"})
      t.emplace(mobile, [](HostWindow&, EngineView*, const json&) -> Result<json> {
        return fail("this operation is only available on mobile");
      });
    // The shell's own, never a page's (the page dispatcher passes on only
    // "window.*" and "webview.*"): a second launch asked this copy to show
    // itself. The keyboard goes into the page, as on any activation.
    t.emplace("shell.show", [](HostWindow& w, EngineView* view, const json& args) -> Result<json> {
      const auto it = args.find("startup_id");
      w.bring_forward(it != args.end() && it->is_string() ? it->get<std::string>() : "");
      if (view) view->focus();
      return json(nullptr);
    });
    t.emplace("webview.toggle_devtools", [](HostWindow&, EngineView* view, const json&) -> Result<json> {
      if (view) view->toggle_devtools();
      return json(nullptr);
    });
    return t;
  }();
  return table;
}

}  // namespace

const std::vector<std::string>& window_operation_names_impl() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out{"window.list", "webview.list"};
    for (const auto& [name, op] : window_operations())
      if (name != "shell.show") out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

std::optional<std::string> ResourceRequest::header(const std::string& name) const {
  const auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == wanted) return v;
  return std::nullopt;
}

EngineOptions engine_options(const ShellSettings& settings) {
  EngineOptions o;
  o.user_data_folder = user_data_dir(settings.identifier);
  o.schemes = {{kAssetScheme, true, true, {}},
               // Every page's fetch may reach the bridge; the answer says who may read it.
               {kIpcScheme, true, true, {"*"}}};
  return o;
}

BrowserFeatures browser_features(bool release_build) {
  if (!release_build) return {};
  BrowserFeatures f;
  f.accelerator_keys = f.zoom = f.status_bar = f.context_menus = f.devtools = false;
  return f;
}

template <class F>
void ShellCore::guarded(const char* where, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      log_line(std::string(where) + " failed: " + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log_line(std::string(where) + " failed");
    } catch (...) {
    }
  }
}

ShellCore::ShellCore(ShellSettings settings, std::unique_ptr<Host> host, std::unique_ptr<Engine> engine,
                     CoreHooks hooks)
    : settings_(std::move(settings)), host_(std::move(host)), engine_(std::move(engine)), hooks_(std::move(hooks)) {
  key_ = random_alnum(40);
}

ShellCore::~ShellCore() {
  stop_worker();
  close_all_quietly();
}

Result<void> ShellCore::run(const std::function<Result<void>()>& on_ready,
                            const std::function<void(RunEvent)>& on_event) {
  on_event_ = on_event;
  const auto setup_failed = [this](const EngineError& error) {
    if (hooks_.setup_failed) guarded("the setup failure's notice", [&] { hooks_.setup_failed(error); });
    return fail("window: " + error.text);
  };
  EngineOptions options = engine_options(settings_);
  // No window of ours: its calls are refused, assets are still served.
  options.stray_request = [this](ResourceRequest request, Respond respond, OpenStream) {
    guarded("a request", [&] { serve_request(0, std::move(request), std::move(respond), OpenStream{}); });
  };
  if (auto error = engine_->start(options)) return setup_failed(*error);
  for (const auto& w : settings_.windows) {
    Result<void> made;
    try {
      made = create_window(w);
    } catch (const std::exception& e) {
      made = fail(std::string("window: ") + e.what());
    }
    if (!made) {
      close_all_quietly();
      return made;
    }
  }
  // Views may arrive through the loop; the windows are not ready for pages
  // until each has its view (or there is none to be had).
  const auto all_done = [this] {
    return std::all_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->view_done; });
  };
  bool quit = false;
  while (!all_done() && !view_error_ && !quit_requested_) {
    if (!host_->pump(std::chrono::milliseconds(50))) {
      quit = true;
      break;
    }
  }
  if (view_error_) {
    close_all_quietly();
    return setup_failed(*view_error_);
  }
  if (!quit && !quit_requested_) {
    Result<void> outcome;
    try {
      on_event_(RunEvent::Ready);
      outcome = on_ready();
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    }
    if (!outcome) {
      close_all_quietly();
      return outcome;
    }
    host_->run_loop([this] { guarded("the exit", [this] { begin_exit(); }); });
  }
  if (run_error_) return fail("window: " + run_error_->text);
  on_event_(RunEvent::Exit);
  return {};
}

Result<void> ShellCore::create_window(const WindowSettings& ws) {
  auto window = std::make_unique<Window>();
  window->label = ws.label;
  window->settings = ws;
  window->id = next_view_id_++;
  window->pending_url = asset_url(ws.url);
  const std::uint64_t id = window->id;
  WindowEvents events;
  events.close_requested = [this, id] { guarded("a window's close", [&] { on_close(id); }); };
  events.resized = [this, id](Bounds client) {
    guarded("a resize", [&] {
      if (Window* w = find(id); w && w->view) w->view->set_bounds(client);
    });
  };
  events.user_input = [this, id] {
    guarded("an input", [&] {
      if (Window* w = find(id)) {
        ++w->inputs;
        w->last_input = std::chrono::steady_clock::now();
      }
    });
  };
  // Typing goes to the page whenever the user comes back to the window.
  events.activated = [this, id] {
    guarded("an activation", [&] {
      if (Window* w = find(id); w && w->view) w->view->focus();
    });
  };
  auto host_window = host_->create_window(ws, std::move(events));
  if (!host_window) return fail(host_window.error());
  window->host = std::move(host_window.value());
  void* native = window->host->native();
  windows_.push_back(std::move(window));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(ws.label);
  }
  engine_->create_view(native, view_settings(ws), view_events(id),
                       [this, id](std::unique_ptr<EngineView> view, std::optional<EngineError> error) {
                         guarded("a new view", [&] { view_ready(id, std::move(view), error); });
                       });
  // On screen only now: a view made at once (WebKitGTK) has been asked for its
  // first page by here, and a view shown before that holds the UI thread at
  // its first paint waiting for a page it does not have. A view that comes
  // later (WebView2) finds the window already shown, as a user expects.
  if (Window* w = find(id); w && ws.visible) w->host->show();
  return {};
}

ViewSettings ShellCore::view_settings(const WindowSettings& ws) const {
  ViewSettings vs;
  if (!settings_.bridge_script.empty()) vs.document_script = replace_all(settings_.bridge_script, "@LUMO_KEY@", key_);
  vs.request_filters = {std::string(kAssetScheme) + "://*", std::string(kIpcScheme) + "://*"};
  std::copy(std::begin(ws.background), std::end(ws.background), vs.background);
  vs.features = browser_features(kReleaseBuild);
  return vs;
}

// What the engine reports of one view; nothing it lets out goes back into the engine.
ViewEvents ShellCore::view_events(std::uint64_t id) {
  ViewEvents events;
  // A check that fails refuses: the top window stays where it is.
  events.navigation_allowed = [this, id](const NavigationRequest& request) {
    bool allowed = false;
    guarded("a navigation's check", [&] { allowed = allow_navigation(id, request); });
    return allowed;
  };
  // Both are handled from the loop: the system's handler may take its time,
  // and a view is not closed or made inside its own engine's handler.
  events.new_window_requested = [this, id](const NewWindowRequest& request) {
    guarded("a new window", [&] { post([this, id, request] { open_new_window(id, request); }); });
  };
  // Menu accelerators work in the page as they do in the window.
  events.key_pressed = [this, id](const KeyPress& key) {
    bool taken = false;
    guarded("a key", [&] {
      if (Window* w = find(id)) taken = w->host->run_accelerator(key);
    });
    return taken;
  };
  events.process_failed = [this, id](ProcessFailure kind) {
    guarded("a process failure", [&] { post([this, id, kind] { on_process_failed(id, kind); }); });
  };
  // From the loop: the engine is still deciding about the navigation.
  events.requests_stopped = [this, id] {
    guarded("stopped requests", [&] { post([this, id] { streams_lost(id); }); });
  };
  events.navigation_starting = [this, id](FrameId frame, NavigationId navigation) {
    guarded("a navigation", [&] {
      if (Frame* f = find_frame(id, frame)) f->navigating.insert(navigation);
      if (Window* w = find(id); w && frame == kTopFrame && !w->allowed.empty())
        w->top_navigations[navigation] = std::exchange(w->allowed, {});
    });
  };
  events.document_committed = [this, id](FrameId frame, NavigationId navigation) {
    guarded("a new document", [&] {
      if (Frame* f = find_frame(id, frame)) f->navigating.erase(navigation);
      if (Window* w = find(id); w && frame == kTopFrame) {
        const auto it = w->top_navigations.find(navigation);
        if (it != w->top_navigations.end()) {
          w->address = it->second;
          w->top_navigations.erase(it);
        }
      }
      // A new top document takes its frames with it; a frame's new document
      // ends only that frame's channels. Each new document opens its own.
      if (frame == kTopFrame) close_documents(id);
      else close_frame(id, frame);
      schedule_flush();  // another navigation may have been holding the rest
    });
  };
  events.navigation_completed = [this, id](FrameId frame, NavigationId navigation) {
    guarded("a navigation's end", [&] {
      // Ended without a new document (cancelled, replaced, a download): the
      // documents there stay, and get what was held for them.
      if (Window* w = find(id); w && frame == kTopFrame) w->top_navigations.erase(navigation);
      if (Frame* f = find_frame(id, frame); f && f->navigating.erase(navigation)) schedule_flush();
    });
  };
  events.frame_created = [this, id](FrameId frame) {
    guarded("a new frame", [&] {
      if (Window* w = find(id)) w->frames.try_emplace(frame);
    });
  };
  events.frame_destroyed = [this, id](FrameId frame) {
    guarded("a frame's end", [&] {
      close_frame(id, frame);
      if (Window* w = find(id); w && frame != kTopFrame) w->frames.erase(frame);
    });
  };
  events.max_message_bytes = kMaxMessageBytes;
  events.web_message = [this, id](FrameId frame, const std::string& source, const std::string& json) {
    guarded("a page's message", [&] { on_web_message(id, frame, source, json); });
  };
  // Who may call what is known from the head: a refused or unknown call's
  // body, and one over its command's limit, is not read.
  events.admit_request = [this, id](const ResourceRequest& head) {
    BodyAdmission admission;
    guarded("a request's admission", [&] { admission = admit_request(id, head); });
    return admission;
  };
  events.resource_requested = [this, id](ResourceRequest request, Respond respond, OpenStream stream) {
    auto answer = std::make_shared<Respond>(std::move(respond));
    bool failed = false;
    guarded("a request", [&] {
      try {
        serve_request(id, std::move(request), *answer, stream);
      } catch (...) {
        failed = true;
        throw;
      }
    });
    // Something gave out before the request was answered (memory, mostly):
    // refused, without an answer the page can read.
    if (failed && *answer) guarded("a refusal", [&] { (*answer)(ipc_response(413, "null", "")); });
  };
  return events;
}

void ShellCore::view_ready(std::uint64_t id, std::unique_ptr<EngineView> view,
                           const std::optional<EngineError>& error) {
  Window* w = find(id);
  if (!w) {
    if (view) view->close();
    return;
  }
  w->view_done = true;
  if (!view) {
    const EngineError why = error ? *error : EngineError{EngineFailure::Other, "no web view"};
    if (std::exchange(w->recreating, false)) fail_run(why);
    else if (!view_error_) view_error_ = why;
    return;
  }
  w->recreating = false;
  w->view = std::move(view);
  w->view->set_bounds(w->host->client());
  if (!w->pending_url.empty()) load(*w, std::exchange(w->pending_url, {}));
  // The page takes the keys from the start, as a native window's controls would.
  if (w->settings.visible && w->settings.focused) w->view->focus();
}

ShellCore::Window* ShellCore::find(const std::string& label) {
  for (auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

ShellCore::Window* ShellCore::find(std::uint64_t id) {
  for (auto& w : windows_)
    if (w->id == id) return w.get();
  return nullptr;
}

ShellCore::Frame* ShellCore::find_frame(std::uint64_t view, FrameId frame) {
  Window* w = find(view);
  if (!w) return nullptr;
  const auto it = w->frames.find(frame);
  return it == w->frames.end() ? nullptr : &it->second;
}

std::string ShellCore::label_of(std::uint64_t id) const {
  for (const auto& w : windows_)
    if (w->id == id) return w->label;
  return {};
}

bool ShellCore::has_window(const std::string& label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.count(label) > 0;
}

Result<void> ShellCore::navigate(const std::string& label, const std::string& url) {
  if (!has_window(label)) return fail("window not found: " + label);
  post([this, label, url] {
    Window* w = find(label);
    if (!w) return;
    if (w->view) load(*w, url);
    else w->pending_url = url;
  });
  return {};
}

// The shell's own navigation: it may go anywhere, the splash included.
void ShellCore::load(Window& w, const std::string& url) {
  if (w.own_navigations.size() >= kMaxOwnNavigations) w.own_navigations.pop_front();
  w.own_navigations.push_back(url);
  w.requested = url;
  w.view->navigate(url);
}

// The top document stays with the window's own pages: the shell's and the
// backend's. A chromeless window has no address bar and, in release builds,
// no Back: a page of another site there (a frame's script moving the top
// window, a plain link, a dropped file) would have taken the app for good.
// A web or mail address the user asked for goes to the system's handler
// instead, as a new window's does.
// Once the top document has left the splash, nothing but the shell takes it
// back there: the splash never moves on by itself, so a Back (key, mouse
// button, menu) would leave the user at "Starting…" for good. Frames go
// where they go; their documents are not the window's.
bool ShellCore::allow_navigation(std::uint64_t id, const NavigationRequest& request) {
  Window* w = find(id);
  const std::string& uri = request.uri;
  if (w && request.frame == kFrameNotKnown) {
    // Asked before the engine knows the frame (WebKitGTK). A link the user
    // followed from one of the window's own pages to a page not of them is
    // settled here: refused before it starts (a started top navigation
    // stops the page's own requests) and handed to the system's handler.
    // Everything else is asked again if it is the top document's.
    if (!request.user_initiated || request.initiator.empty() || lower_scheme(uri) == kAssetScheme ||
        granted(*w, uri) || !granted(*w, request.initiator))
      return true;
    log_refusal("kept the page: a navigation to " + log_safe(uri) + " was refused");
    post([this, id, uri, source = request.initiator] {
      if (Window* again = find(id)) open_outside(*again, uri, true, source, "a link away from the app was followed");
    });
    return false;
  }
  if (!w || request.frame != kTopFrame) return true;
  if (const auto own = std::find(w->own_navigations.begin(), w->own_navigations.end(), uri);
      own != w->own_navigations.end()) {
    // The shell's own loads go through, once each.
    w->own_navigations.erase(own);
    if (lower_scheme(uri) != kAssetScheme) w->handed_over = true;
  } else if (lower_scheme(uri) == kAssetScheme) {
    if (w->handed_over) {
      log_refusal("kept the page: a navigation back to " + log_safe(uri) + " was refused");
      return false;
    }
  } else if (granted(*w, uri)) {
    w->handed_over = true;
  } else {
    log_refusal("kept the page: a navigation of the window to " + log_safe(uri) + " was refused");
    if (request.user_initiated) {
      // Opened from the loop, as a new window's address is.
      const std::string source = !request.top_address.empty() ? request.top_address : top_address(*w);
      post([this, id, uri, source] {
        if (Window* again = find(id)) open_outside(*again, uri, true, source, "a link away from the app was followed");
      });
    }
    return false;
  }
  w->allowed = uri;
  return true;
}

// The top document's address as last committed, else the shell's last load.
std::string ShellCore::top_address(const Window& w) { return !w.address.empty() ? w.address : w.requested; }

bool ShellCore::granted(const Window& w, const std::string& address) const {
  if (settings_.page_rules.granted) return settings_.page_rules.granted(w.label, address);
  return lower_scheme(address) == kAssetScheme;
}

bool ShellCore::take_input(Window& w) {
  if (!host_->reports_input()) return true;
  if (w.inputs == w.inputs_used || std::chrono::steady_clock::now() - w.last_input > hooks_.input_freshness)
    return false;
  w.inputs_used = w.inputs;
  return true;
}

bool ShellCore::take_user_input(const std::string& label) {
  Window* w = find(label);
  return w && take_input(*w);
}

void ShellCore::log_refusal(const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  if (now - refusal_second_ >= std::chrono::seconds(1)) {
    refusal_second_ = now;
    refusals_this_second_ = 0;
  }
  if (++refusals_this_second_ <= 4) log_line(line);
}

// No window of the engine's own (it would have no bridge and a taskbar
// button of its own): web and mail addresses and phone numbers go to the
// system's handler, anything else opens nothing.
void ShellCore::open_new_window(std::uint64_t id, const NewWindowRequest& request) {
  Window* w = find(id);
  if (!w || cleaned_) return;
  open_outside(*w, request.uri, request.user_initiated, !request.source.empty() ? request.source : top_address(*w),
               "a new window was asked for");
}

// Only the user opens anything outside the window, from the window's own
// pages, one address per input: a page's timer, a frame of another site or
// a loop of requests opens nothing.
void ShellCore::open_outside(Window& w, const std::string& uri, bool user_initiated, const std::string& source,
                             const char* what) {
  const std::string scheme = lower_scheme(uri);
  const bool external =
      std::find(std::begin(kExternalSchemes), std::end(kExternalSchemes), scheme) != std::end(kExternalSchemes);
  const char* refused = nullptr;
  if (!external || (settings_.page_rules.openable && !settings_.page_rules.openable(uri)))
    refused = "not an address the system opens";
  else if (!user_initiated) refused = "the user did not ask for it";
  else if (!granted(w, source)) refused = "it came from a page that is not the window's own";
  else if (last_open_.time_since_epoch().count() && std::chrono::steady_clock::now() - last_open_ < hooks_.open_spacing)
    refused = "another address was just opened";
  else if (!take_input(w)) refused = "no input of the user's is left for it";
  if (refused) {
    log_refusal(std::string(what) + " and not opened: " + log_safe(uri) + " (" + refused + ")");
    return;
  }
  last_open_ = std::chrono::steady_clock::now();
  const auto opened = hooks_.open_address ? hooks_.open_address(uri) : open_address(uri);
  if (!opened) log_line("an address could not be opened: " + opened.error());
}

void ShellCore::on_process_failed(std::uint64_t id, ProcessFailure kind) {
  Window* w = find(id);
  if (!w || !w->view || cleaned_) return;
  switch (w->failures.on_failure(kind, std::chrono::steady_clock::now())) {
    case FailureAction::Ignore:
      return;
    case FailureAction::Reload:
      // The documents went with their renderer; a new one takes the page again.
      log_line("the page's renderer failed; loading it again");
      close_documents(id);
      w->view->reload();
      return;
    case FailureAction::Recreate:
      log_line("the web engine's browser process ended; making the view again");
      recreate_view(id);
      return;
    case FailureAction::GiveUp:
      // Reloading again would only loop: the user is told and the run ends.
      fail_run({EngineFailure::Other, "the page failed " + std::to_string(w->failures.recent_failures()) +
                                          " times within a minute and was not loaded again"});
      return;
  }
}

// The same window gets a new view, as for a new document: no channel, no
// frame and no navigation of the old one is kept; the current address is
// loaded again.
void ShellCore::recreate_view(std::uint64_t id) {
  Window* w = find(id);
  if (!w) return;
  close_documents(id);
  if (w->view) w->view->close();
  w->view.reset();
  w->frames = {{kTopFrame, {}}};
  w->own_navigations.clear();
  w->top_navigations.clear();
  w->allowed.clear();
  // The page the user was at; an address that never committed (one that
  // crashed the engine, say) is not tried again.
  w->pending_url = !w->address.empty()     ? w->address
                   : !w->requested.empty() ? w->requested
                                           : asset_url(w->settings.url);
  w->recreating = true;
  w->view_done = false;
  engine_->create_view(w->host->native(), view_settings(w->settings), view_events(id),
                       [this, id](std::unique_ptr<EngineView> view, std::optional<EngineError> error) {
                         guarded("a new view", [&] { view_ready(id, std::move(view), error); });
                       });
}

void ShellCore::fail_run(const EngineError& error) {
  if (run_error_ || cleaned_) return;
  log_line("the web view cannot be made again: " + error.text);
  run_error_ = error;
  if (hooks_.setup_failed) guarded("the failure's notice", [&] { hooks_.setup_failed(error); });
  begin_exit();
}

void ShellCore::emit(const std::string& event, std::string payload_json) {
  if (channel_.push(event, std::move(payload_json))) schedule_flush();
}

void ShellCore::emit_to(const std::string& label, const std::string& event, std::string payload_json) {
  if (channel_.push(event, std::move(payload_json), label)) schedule_flush();
}

Result<void> ShellCore::emit_from_page(const std::string& event, std::string payload_json,
                                       const std::optional<std::string>& target) {
  switch (channel_.push_from_page(event, std::move(payload_json), target)) {
    case EventChannel::Pushed::Full:
      return fail("the shell's queue of events holds " + std::to_string(kMaxPageQueueBytes) +
                  " bytes from pages, as much as it takes; try again later");
    case EventChannel::Pushed::QueuedFirst:
      schedule_flush();
      return {};
    case EventChannel::Pushed::Queued:
      return {};
  }
  return {};
}

Result<void> ShellCore::subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                  const std::string& event, std::uint64_t handler) {
  return channel_.subscribe(view, origin, channel, event, handler);
}

Result<void> ShellCore::unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                    const std::string& event, std::uint64_t handler) {
  return channel_.unsubscribe(view, origin, channel, event, handler);
}

void ShellCore::emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) {
  if (!transports_.count(document)) return;
  if (channel_.push_to_document(document, event, std::move(payload_json))) schedule_flush();
}

void* ShellCore::native_window(const std::string& label) {
  Window* w = find(label);
  return w ? w->host->native() : nullptr;
}

Result<nlohmann::json> ShellCore::window_call(const std::string& label, const std::string& op,
                                              const nlohmann::json& args) {
  if (op == "window.list" || op == "webview.list") {
    json list = json::array();
    for (const auto& w : windows_) {
      if (op == "window.list") list.push_back(w->label);
      else list.push_back({{"label", w->label}, {"windowLabel", w->label}});
    }
    return list;
  }
  Window* w = find(label);
  if (!w) return fail("window not found");
  const auto& table = window_operations();
  const auto it = table.find(op);
  if (it == table.end()) return fail("unknown window operation " + op);
  return it->second(*w->host, w->view.get(), args);
}

// ---- channels ---------------------------------------------------------------------

void ShellCore::close_documents(std::uint64_t view) {
  if (Window* w = find(view))
    for (auto& entry : w->frames) entry.second.documents.clear();
  for (const auto document : channel_.forget_view(view)) {
    transports_.erase(document);
    if (settings_.on_document_gone) settings_.on_document_gone(document);
  }
  count_outstanding();
}

void ShellCore::streams_lost(std::uint64_t view) {
  Window* w = find(view);
  if (!w || !w->view || cleaned_) return;
  std::vector<std::uint64_t> lost;
  for (const auto& [document, t] : transports_)
    if (t.view == view && t.stream) lost.push_back(document);
  // What is written to them now reaches nobody, and would wait for an
  // acknowledgement that never comes.
  for (const auto document : lost) close_document(document);
  w->view->run_script(kStreamsLostScript);
}

void ShellCore::close_frame(std::uint64_t view, FrameId frame) {
  if (Frame* f = find_frame(view, frame))
    for (const auto document : std::exchange(f->documents, {})) close_document(document);
}

bool ShellCore::held(const Window& w, FrameId frame) {
  const auto busy = [&w](FrameId f) {
    const auto it = w.frames.find(f);
    return it != w.frames.end() && !it->second.navigating.empty();
  };
  return busy(frame) || (frame != kTopFrame && busy(kTopFrame));
}

void ShellCore::close_document(std::uint64_t document) {
  const auto it = transports_.find(document);
  if (it == transports_.end()) return;
  if (it->second.frame)
    if (Frame* f = find_frame(it->second.view, *it->second.frame)) f->documents.erase(document);
  transports_.erase(it);
  channel_.close(document);
  count_outstanding();
  // What the document made (menus, tray icons, images) goes with it.
  if (settings_.on_document_gone) settings_.on_document_gone(document);
}

void ShellCore::count_outstanding() {
  std::size_t n = 0;
  for (const auto& [document, t] : transports_) n += t.outbox.size() + (t.sent - t.acked);
  outstanding_ = n;
}

void ShellCore::post(std::function<void()> fn) {
  host_->post([this, fn = std::move(fn)] { guarded("a posted task", fn); });
}

void ShellCore::request_exit() {
  post([this] { begin_exit(); });
}

// The exit request: raised once, then every window goes and the loop ends.
void ShellCore::begin_exit() {
  if (quit_requested_ || cleaned_) return;
  quit_requested_ = true;
  // The exit goes on whatever the handler lets out.
  guarded("the exit request", [this] { on_event_(RunEvent::ExitRequested); });
  while (!windows_.empty()) forget_window(windows_.back()->id);
  host_->quit();
}

void ShellCore::on_close(std::uint64_t id) {
  if (cleaned_) return;
  if (windows_.size() <= 1) begin_exit();
  else forget_window(id);
}

void ShellCore::forget_window(std::uint64_t id) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<Window> w = std::move(*it);
    windows_.erase(it);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.erase(w->label);
    }
    close_documents(w->id);
    if (w->view) w->view->close();
    w->view.reset();
    w->host.reset();
    return;
  }
}

void ShellCore::close_all_quietly() {
  cleaned_ = true;
  if (flush_timer_) host_->stop_timer();
  flush_timer_ = false;
  while (!windows_.empty()) forget_window(windows_.back()->id);
}

// Before the process is replaced or ended without the loop: events already
// emitted still reach the pages (bounded, so a hung page cannot hold the
// exit), then the views and windows close and the engine's processes are
// given a moment to end, so the next copy does not find the profile still
// held. No run event is raised.
void ShellCore::exit_cleanup() {
  const auto deadline = std::chrono::steady_clock::now() + kCleanupDrain;
  const auto drained = [this] { return !channel_.pending() && outstanding_ == 0; };
  if (host_->on_ui_thread()) {
    bool quit_seen = false;
    while (!drained() && std::chrono::steady_clock::now() < deadline)
      if (!host_->pump(std::chrono::milliseconds(5))) quit_seen = true;
    close_all_quietly();
    wait_for_engine();
    if (quit_seen) host_->quit();
    return;
  }
  while (!drained() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  post([this, done] {
    close_all_quietly();
    wait_for_engine();
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->m);
  done->cv.wait_for(lock, std::chrono::seconds(2) + kEngineExitWait, [&] { return done->done; });
}

void ShellCore::wait_for_engine() {
  if (!engine_->wait_for_exit(std::chrono::steady_clock::now() + kEngineExitWait))
    log_line("the web engine's processes had not ended after " + std::to_string(kEngineExitWait.count()) + " ms");
}

// Any thread.
void ShellCore::schedule_flush() {
  post([this] {
    if (flush_timer_ || cleaned_) return;
    flush_timer_ = true;
    host_->start_timer(kFlushInterval, [this] { guarded("an event flush", [this] { flush(); }); });
  });
}

bool ShellCore::sendable(const Transport& t) const {
  if (t.outbox.empty() || t.acked < t.sent) return false;
  if (!t.frame) return true;
  for (const auto& w : windows_)
    if (w->id == t.view) return w->view && !held(*w, *t.frame);
  return false;
}

void ShellCore::flush() {
  // Every document gets its own queue: one that is slow to acknowledge (or
  // never does) holds up its own events only.
  const auto backlog = [this](std::uint64_t document) {
    Backlog b;
    const auto it = transports_.find(document);
    for (const auto& [id, t] : transports_) {
      b.shell += t.outbox_bytes;
      if (it != transports_.end() && t.view == it->second.view) b.view += t.outbox_bytes;
    }
    if (it != transports_.end()) b.document = it->second.outbox_bytes;
    return b;
  };
  auto deliveries = channel_.take(
      kEventsPerFlush, [this](std::uint64_t v) { return label_of(v); },
      [&backlog](std::uint64_t document) { return backlog_room(backlog(document)); });
  for (auto& d : deliveries) {
    const auto it = transports_.find(d.document);
    if (it == transports_.end()) continue;
    Transport& t = it->second;
    if (t.frame) {
      if (!d.batch.empty() && d.batch.back() == '\n') d.batch.pop_back();
      // The handle rides along, so a message that reaches a later document of
      // the frame is recognised there as not its own.
      d.batch = "{\"document\":" + std::to_string(d.document) + ",\"batch\":" + d.batch + "}";
    }
    // A document that takes nothing loses these events, not its channel.
    if (!admit_batch(d.document, backlog(d.document), d.batch.size())) continue;
    t.outbox_bytes += d.batch.size();
    t.outbox.push_back(std::move(d.batch));
  }
  std::vector<std::uint64_t> documents;
  for (const auto& [document, t] : transports_) documents.push_back(document);
  for (const auto document : documents) send_next(document);
  count_outstanding();
  // A document still waiting to acknowledge resumes the timer when it does,
  // one held by a navigation when that ends.
  const bool more = std::any_of(transports_.begin(), transports_.end(),
                                [this](const auto& e) { return sendable(e.second); });
  if (channel_.pending() || more) return;
  host_->stop_timer();
  flush_timer_ = false;
}

void ShellCore::send_next(std::uint64_t document) {
  const auto it = transports_.find(document);
  if (it == transports_.end() || !sendable(it->second)) return;
  Transport& t = it->second;
  std::string message = std::move(t.outbox.front());
  t.outbox.pop_front();
  t.outbox_bytes -= message.size();
  ++t.sent;
  if (t.stream) {
    // The reader is gone: so is the document.
    if (!t.stream->write(message)) close_document(document);
    return;
  }
  Window* w = find(t.view);
  // Refused by the engine: the batch is lost, as one for a document that went
  // is; nothing waits on it.
  if (!w || !w->view || !w->view->post_web_message(*t.frame, message)) ++t.acked;
}

void ShellCore::acknowledge(std::uint64_t document, std::uint64_t count) {
  const auto it = transports_.find(document);
  if (it == transports_.end()) return;
  Transport& t = it->second;
  t.acked = std::max(t.acked, std::min(count, t.sent));
  count_outstanding();
  // The page has handed out all it was sent (and painted since): its next
  // batch goes at once, from the loop (not inside the engine's handler),
  // not with the timer.
  if (t.acked == t.sent && (!t.outbox.empty() || channel_.pending()))
    post([this] {
      if (!cleaned_) flush();
    });
}

// ---- requests ---------------------------------------------------------------------

void ShellCore::serve_request(std::uint64_t view, ResourceRequest request, Respond respond,
                              const OpenStream& stream) {
  const std::string scheme = scheme_of(request.uri);
  if (scheme == kIpcScheme) return serve_ipc(view, request, std::move(respond), stream);
  ResourceResponse r;
  const Asset* asset = scheme == kAssetScheme ? resolve_asset(settings_.assets, path_of(request.uri)) : nullptr;
  if (!asset) {
    r.status = 404;
    r.reason = "Not Found";
  } else {
    r.headers = {{"Content-Type", std::string(asset->mime)}};
    r.body = std::string(asset->bytes);
  }
  respond(std::move(r));
}

// What the core decided about a request from its head: the request carries
// it from the engine's first question to the body's arrival, and gives back
// its place among the page's calls in flight when it is dropped.
struct ShellCore::Admission final : RequestTicket {
  enum class Kind { NotAllowed, Refused, Busy, Call, Channel, Ack };
  Kind kind = Kind::NotAllowed;
  std::string origin, command, window;
  CallGate gate;
  int status = 200;  // for Refused
  std::shared_ptr<void> slot;  // the call's place in flight
};

// A call's place among its page's in flight, until it is answered or dropped.
struct ShellCore::Slot {
  std::shared_ptr<InFlight> page, shell;
  bool large = false;
  ~Slot() {
    page->calls.fetch_sub(1);
    if (large) {
      page->large.fetch_sub(1);
      shell->large.fetch_sub(1);
    }
  }
};

std::shared_ptr<ShellCore::Admission> ShellCore::admit(std::uint64_t view, const ResourceRequest& head) {
  auto a = std::make_shared<Admission>();
  // The engine sets Origin for the document that sent the request; a page
  // cannot choose it. Neither the body nor the view's address says who called.
  a->origin = head.header("Origin").value_or("null");
  a->command = command_of(head.uri);
  const Window* w = find(view);
  if (head.method != "POST" || !w || !settings_.on_call) return a;
  a->window = w->label;
  const auto gate = [&](const std::string& command) {
    if (!settings_.gate_call) return CallGate{CallGate::Verdict::Allow, {}, kMaxCallBodyBytes, false};
    return settings_.gate_call(a->window, a->origin, command);
  };
  const bool transport = a->command == kChannelCommand || a->command == kAckCommand;
  // The transport of events is the event grant's: a document that may not
  // listen gets no channel (and takes no other document's place).
  a->gate = gate(transport ? std::string(kListenCommand) : a->command);
  if (a->gate.verdict != CallGate::Verdict::Allow) {
    a->kind = Admission::Kind::Refused;
    a->status = a->command == kChannelCommand ? 403 : a->command == kAckCommand ? 204 : 200;
    return a;
  }
  if (transport) {
    a->kind = a->command == kChannelCommand ? Admission::Kind::Channel : Admission::Kind::Ack;
    a->gate.body_limit = kMaxTransportBodyBytes;
    return a;
  }
  // A page's calls in flight (by its view and origin, all that is known
  // before the body is read): a few, and one large body at a time.
  if (in_flight_.size() > 64)
    std::erase_if(in_flight_, [](const auto& e) { return e.second.use_count() == 1 && e.second->calls.load() == 0; });
  auto& page = in_flight_[{view, a->origin}];
  if (!page) page = std::make_shared<InFlight>();
  if (!shell_in_flight_) shell_in_flight_ = std::make_shared<InFlight>();
  const bool large = a->gate.large;
  if (page->calls.load() >= kMaxCallsInFlight ||
      (large && (page->large.load() >= kMaxLargeCallsInFlight || shell_in_flight_->large.load() >= kMaxLargeCallsInFlightPerShell))) {
    a->kind = Admission::Kind::Busy;
    return a;
  }
  page->calls.fetch_add(1);
  if (large) {
    page->large.fetch_add(1);
    shell_in_flight_->large.fetch_add(1);
  }
  auto slot = std::make_shared<Slot>();
  slot->page = page;
  slot->shell = shell_in_flight_;
  slot->large = large;
  a->slot = std::move(slot);
  a->kind = Admission::Kind::Call;
  return a;
}

BodyAdmission ShellCore::admit_request(std::uint64_t view, const ResourceRequest& head) {
  if (scheme_of(head.uri) != kIpcScheme) return {};
  auto a = admit(view, head);
  const std::size_t limit =
      a->kind == Admission::Kind::Call || a->kind == Admission::Kind::Channel || a->kind == Admission::Kind::Ack
          ? a->gate.body_limit
          : 0;
  return {limit, std::move(a)};
}

void ShellCore::serve_ipc(std::uint64_t view, ResourceRequest& request, Respond respond, const OpenStream& stream) {
  // Decided from the head, before the engine read the body; an engine that
  // did not ask has it decided now, the same way.
  std::shared_ptr<Admission> a = std::dynamic_pointer_cast<Admission>(request.ticket);
  if (!a) {
    a = admit(view, request);
    // Read already: held to the limit all the same.
    if ((a->kind == Admission::Kind::Call || a->kind == Admission::Kind::Channel || a->kind == Admission::Kind::Ack) &&
        request.body.size() > a->gate.body_limit)
      request.body_over = true;
  }
  request.ticket.reset();
  const std::string& origin = a->origin;
  switch (a->kind) {
    case Admission::Kind::NotAllowed:
      respond(ipc_response(405, origin, ""));
      return;
    case Admission::Kind::Refused:
      // Unread: a refused or unknown command costs its sender an answer, no more.
      respond(ipc_response(a->status, origin, a->status == 204 ? "" : ipc_answer(ReplyKind::Err, a->gate.error)));
      return;
    case Admission::Kind::Busy:
      respond(ipc_response(429, origin,
                           ipc_answer(ReplyKind::Err, "this page already waits for " +
                                                          std::to_string(kMaxCallsInFlight) +
                                                          " answers, or for a large call's; try again when they come")));
      return;
    default:
      break;
  }
  if (request.body_over || request.body.size() > a->gate.body_limit) {
    respond(ipc_response(413, origin, too_large_answer(a->command, a->gate.body_limit)));
    return;
  }
  if (a->kind == Admission::Kind::Ack) {
    auto body = read_call_body(request.body, key_);
    // A streamed channel's acknowledgement names its token, from its own view and origin.
    const auto token = body.args.find("channel");
    const auto count = body.args.find("count");
    if (body.key_ok && token != body.args.end() && token->is_string() && count != body.args.end() &&
        count->is_number_unsigned())
      if (const auto document = channel_.document_of(view, origin, token->get<std::string>()))
        acknowledge(*document, count->get<std::uint64_t>());
    respond(ipc_response(204, origin, ""));
    return;
  }
  if (a->kind == Admission::Kind::Channel) {
    // Transport, not an operation: granted with the event grant, and it needs
    // the run's key. An engine that cannot keep an answer open uses web
    // messages instead.
    if (!stream) {
      respond(ipc_response(404, origin, ""));
    } else if (!read_call_body(request.body, key_).key_ok) {
      dropped_lines_.write("dropped a page call without this run's key: " + log_safe(a->command) + " from " +
                           log_safe(origin));
      respond(ipc_response(204, origin, ""));
    } else {
      open_stream_channel(view, origin, stream, respond);
    }
    return;
  }
  // A large body is parsed off the UI thread; the call is dispatched from the
  // loop either way.
  if (a->gate.large) {
    run_off_ui([this, view, a, body = std::move(request.body), respond = std::move(respond)]() mutable {
      auto read = std::make_shared<CallBody>(read_call_body(body, key_));
      std::string().swap(body);
      post([this, view, a, read, respond = std::move(respond)]() mutable {
        dispatch(view, *a, std::move(*read), std::move(respond));
      });
    });
    return;
  }
  dispatch(view, *a, read_call_body(request.body, key_), std::move(respond));
}

void ShellCore::dispatch(std::uint64_t view, Admission& a, CallBody body, Respond respond) {
  const std::string origin = a.origin;
  if (body.key_ok && body.too_many) {
    respond(ipc_response(200, origin,
                         ipc_answer(ReplyKind::Err, "the arguments of " + a.command + " hold more than " +
                                                        std::to_string(kMaxCallValues) + " values")));
    return;
  }
  IncomingCall call;
  call.window = a.window;
  call.view = view;
  call.origin = origin;
  call.command = a.command;
  call.key_ok = body.key_ok;
  call.args_too_deep = body.too_deep;
  call.args = std::move(body.args);
  // The calling document, when it names its channel from its own view and origin.
  const auto t = call.args.find("channel");
  const bool names_channel = t != call.args.end() && t->is_string();
  if (names_channel)
    if (const auto document = channel_.document_of(view, origin, t->get<std::string>())) call.document = *document;

  // Answered from the loop, after the engine's handler has returned, whichever
  // thread replies. The call keeps its place in flight until then.
  struct State {
    std::atomic<bool> answered{false};
    Respond respond;
    std::shared_ptr<void> slot;
  };
  auto state = std::make_shared<State>();
  state->respond = std::move(respond);
  state->slot = std::move(a.slot);
  Reply reply = [this, origin, state](ReplyKind kind, nlohmann::json value) {
    if (state->answered.exchange(true)) return;
    std::string text = ipc_answer(kind, std::move(value));
    post([origin, kind, state, text = std::move(text)]() mutable {
      state->respond(ipc_response(kind == ReplyKind::Dropped ? 204 : 200, origin, std::move(text)));
      state->respond = nullptr;
      state->slot.reset();
    });
  };
  // The call runs from the loop once the engine's handler has returned: a
  // call may wait or open modal UI (a menu, a restart), which an engine
  // does not allow inside its own event handlers.
  host_->post([this, call = std::move(call), reply]() mutable {
    // A document that ended while its call waited gets nothing made for it.
    if (call.document != 0 && !channel_.has(call.document)) {
      reply(ReplyKind::Err, "the document that made this call is gone");
      return;
    }
    // Whatever the handler lets out answers the call as a failure.
    try {
      settings_.on_call(std::move(call), reply);
    } catch (const std::exception& e) {
      reply(ReplyKind::Err, std::string("the call failed: ") + e.what());
    } catch (...) {
      reply(ReplyKind::Err, "the call failed");
    }
  });
}

// One thread for the large bodies' parses: they hold no other call up.
void ShellCore::run_off_ui(std::function<void()> job) {
  std::lock_guard lock(worker_mutex_);
  if (worker_stopping_) return;
  worker_jobs_.push_back(std::move(job));
  if (!worker_.joinable())
    worker_ = std::thread([this] {
      std::unique_lock lock(worker_mutex_);
      for (;;) {
        worker_wake_.wait(lock, [this] { return worker_stopping_ || !worker_jobs_.empty(); });
        if (worker_stopping_) return;
        auto next = std::move(worker_jobs_.front());
        worker_jobs_.pop_front();
        lock.unlock();
        guarded("a call's parse", next);
        next = nullptr;
        lock.lock();
      }
    });
  worker_wake_.notify_one();
}

void ShellCore::stop_worker() {
  {
    std::lock_guard lock(worker_mutex_);
    worker_stopping_ = true;
    worker_jobs_.clear();
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// A document asked for a streamed channel: its request is answered with a
// stream that stays open for as long as the document lives. The first line
// hands the document its token.
void ShellCore::open_stream_channel(std::uint64_t view, const std::string& origin, const OpenStream& stream,
                                    const Respond& respond) {
  // Each holds a socket pair: a page asking without end gets no more.
  if (!channel_.may_open(view, origin)) {
    respond(ipc_response(429, origin, ""));
    return;
  }
  const auto opened = channel_.open(view, origin);
  const std::uint64_t document = opened.document;
  auto pipe = stream(ipc_response(200, origin, "", "application/x-ndjson"), [this, document] {
    guarded("a channel's end", [&] { close_document(document); });
  });
  if (!pipe) {
    channel_.close(document);
    respond(ipc_response(503, origin, ""));
    return;
  }
  Transport& t = transports_[document];
  t.view = view;
  t.stream = std::move(pipe);
  if (!t.stream->write(nlohmann::json{{"channel", opened.token}}.dump() + "\n")) close_document(document);
}

// A message from one document: the engine says which frame sent it and the
// address of the document there. Only the bridge's two messages mean anything.
void ShellCore::on_web_message(std::uint64_t view, FrameId frame, const std::string& source,
                               const std::string& json) {
  Window* w = find(view);
  if (!w || !w->view || !w->frames.count(frame) || json.size() > kMaxMessageBytes) return;
  const auto message = nlohmann::json::parse(json, nullptr, false);
  if (!message.is_object()) return;
  if (const auto ack = message.find("lumoAck"); ack != message.end()) {
    const auto document = message.find("document");
    if (!ack->is_number_unsigned() || document == message.end() || !document->is_number_unsigned()) return;
    // Only the frame that holds the channel can speak for it.
    const auto it = transports_.find(document->get<std::uint64_t>());
    if (it == transports_.end() || it->second.view != view || it->second.frame != frame) return;
    acknowledge(it->first, ack->get<std::uint64_t>());
    return;
  }
  const auto asks = message.find("lumoChannel");
  if (asks == message.end() || *asks != true) return;
  // Its own answer is matched by this; anything else is not echoed.
  const auto request = message.find("request");
  const std::string correlation =
      request != message.end() && request->is_string() && request->get<std::string>().size() <= 64
          ? request->get<std::string>()
          : std::string();
  // The origin is the engine's record of the sender, never the message's.
  const std::string origin = origin_of(source);
  // Only documents that may listen get a channel.
  if (settings_.gate_call) {
    const CallGate gate = settings_.gate_call(w->label, origin, kListenCommand);
    if (gate.verdict != CallGate::Verdict::Allow) {
      w->view->post_web_message(frame, nlohmann::json{{"request", correlation}, {"error", gate.error}, {"refused", true}}
                                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
  }
  if (!read_call_body(json, key_).key_ok) {
    dropped_lines_.write("dropped a channel request without this run's key from " + log_safe(origin));
    return;
  }
  open_message_channel(*w, frame, origin, correlation);
}

// The channel belongs to the document now in `frame`: its answer and its
// batches go down that frame's pipe only, and it ends with that document.
void ShellCore::open_message_channel(Window& w, FrameId frame, const std::string& origin,
                                     const std::string& request) {
  auto& documents = w.frames.at(frame).documents;
  nlohmann::json answer = {{"request", request}};
  if (documents.size() >= kMaxChannelsPerFrame) {
    answer["error"] = "too many event channels in this document";
    w.view->post_web_message(frame, answer.dump());
    return;
  }
  // The same caps per view and origin as streamed channels.
  if (!channel_.may_open(w.id, origin)) {
    answer["error"] = "too many event channels are open in this window";
    w.view->post_web_message(frame, answer.dump());
    return;
  }
  const auto opened = channel_.open(w.id, origin);
  documents.insert(opened.document);
  Transport& t = transports_[opened.document];
  t.view = w.id;
  t.frame = frame;
  answer["channel"] = opened.token;
  answer["document"] = opened.document;
  if (!w.view->post_web_message(frame, answer.dump())) close_document(opened.document);
}

}  // namespace lumo::platform::shell

namespace lumo::platform {
const std::vector<std::string>& window_operation_names() { return shell::window_operation_names_impl(); }
}  // namespace lumo::platform
