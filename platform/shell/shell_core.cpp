// The shell core: the run, the windows and their views, navigation, and
// recovery from the engine's failures.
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
#include "platform/shell/window_operations.hpp"

namespace lumo::platform {
namespace {

using nlohmann::json;

constexpr auto kCleanupDrain = std::chrono::milliseconds(1500);
// The shell's own loads of the splash not yet seen starting; an engine that
// reports them under another spelling cannot make the list grow.
constexpr std::size_t kMaxOwnNavigations = 8;
// Addresses a new-window request may hand to the system's handler.
constexpr const char* kExternalSchemes[] = {"http", "https", "mailto", "tel"};

}  // namespace

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string asset_url(const std::string& page) { return std::string(kAssetScheme) + "://localhost/" + page; }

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

}  // namespace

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

ShellCore::ShellCore(ShellSettings settings, std::unique_ptr<Host> host, std::unique_ptr<Engine> engine,
                     ShellCoreOptions options)
    : settings_(std::move(settings)),
      host_(std::move(host)),
      engine_(std::move(engine)),
      options_(std::move(options)),
      delivery_(channel_, delivery_links()) {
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
    if (options_.setup_failed) guarded("the setup failure's notice", [&] { options_.setup_failed(error); });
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
    if (!request.user_initiated || request.initiator.empty() || lower_scheme(uri) == kAssetScheme || granted(*w, uri) ||
        !granted(*w, request.initiator))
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
  if (w.inputs == w.inputs_used || std::chrono::steady_clock::now() - w.last_input > options_.input_freshness)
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
  if (++refusals_this_second_ <= 4) platform::log_note(line);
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
  else if (last_open_.time_since_epoch().count() &&
           std::chrono::steady_clock::now() - last_open_ < options_.open_spacing)
    refused = "another address was just opened";
  else if (!take_input(w)) refused = "no input of the user's is left for it";
  if (refused) {
    log_refusal(std::string(what) + " and not opened: " + log_safe(uri) + " (" + refused + ")");
    return;
  }
  last_open_ = std::chrono::steady_clock::now();
  const auto opened = options_.open_address ? options_.open_address(uri) : open_address(uri);
  if (!opened) platform::log_note("an address could not be opened: " + opened.error());
}

void ShellCore::on_process_failed(std::uint64_t id, ProcessFailure kind) {
  Window* w = find(id);
  if (!w || !w->view || cleaned_) return;
  switch (w->failures.on_failure(kind, std::chrono::steady_clock::now())) {
    case FailureAction::Ignore: return;
    case FailureAction::Reload:
      // The documents went with their renderer; a new one takes the page again.
      platform::log_note("the page's renderer failed; loading it again");
      delivery_.close_view(id);
      w->view->reload();
      return;
    case FailureAction::Recreate:
      platform::log_note("the web engine's browser process ended; making the view again");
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
  delivery_.close_view(id);
  if (w->view) w->view->close();
  w->view.reset();
  w->frames = {{kTopFrame, {}}};
  w->own_navigations.clear();
  w->top_navigations.clear();
  w->allowed.clear();
  // The page the user was at; an address that never committed (one that
  // crashed the engine, say) is not tried again.
  w->pending_url = !w->address.empty() ? w->address : !w->requested.empty() ? w->requested : asset_url(w->settings.url);
  w->recreating = true;
  w->view_done = false;
  engine_->create_view(w->host->native(), view_settings(w->settings), view_events(id),
                       [this, id](std::unique_ptr<EngineView> view, std::optional<EngineError> error) {
                         guarded("a new view", [&] { view_ready(id, std::move(view), error); });
                       });
}

void ShellCore::fail_run(const EngineError& error) {
  if (run_error_ || cleaned_) return;
  platform::log_note("the web view cannot be made again: " + error.text);
  run_error_ = error;
  if (options_.setup_failed) guarded("the failure's notice", [&] { options_.setup_failed(error); });
  begin_exit();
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
  return run_window_operation(op, *w->host, w->view.get(), args);
}

std::vector<std::string> ShellCore::window_labels() {
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label);
  return labels;
}

// A second launch asked this copy to show itself. The keyboard goes into the
// page, as on any activation.
Result<void> ShellCore::bring_forward(const std::string& label, const std::string& startup_id) {
  Window* w = find(label);
  if (!w) return fail("window not found");
  w->host->bring_forward(startup_id);
  if (w->view) w->view->focus();
  return {};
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
    delivery_.close_view(w->id);
    if (w->view) w->view->close();
    w->view.reset();
    w->host.reset();
    return;
  }
}

void ShellCore::close_all_quietly() {
  cleaned_ = true;
  delivery_.stop();
  while (!windows_.empty()) forget_window(windows_.back()->id);
}

// Before the process is replaced or ended without the loop: events already
// emitted still reach the pages (bounded, so a hung page cannot hold the
// exit), then the views and windows close and the engine's processes are
// given a moment to end, so the next copy does not find the profile still
// held. No run event is raised.
void ShellCore::drain_and_close() {
  const auto deadline = std::chrono::steady_clock::now() + kCleanupDrain;
  const auto drained = [this] { return delivery_.drained(); };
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
    platform::log_note("the web engine's processes had not ended after " + std::to_string(kEngineExitWait.count()) +
                       " ms");
}

}  // namespace lumo::platform
