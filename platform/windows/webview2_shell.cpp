/*
 * Runs the web-view windows on one UI thread and carries traffic between their pages and the
 * backend. run() starts the engine, creates the windows, pumps messages until each view has
 * arrived or failed, and only then reports Ready and enters the main loop. Page requests come in
 * through serve_request, as assets or as calls whose replies are posted back to the UI thread.
 * Events go the other way: emit pushes them into channel_, a timer on the message-only window
 * calls flush, and each document gets its batches one at a time, the next after the last is
 * acknowledged. Windows, frames and transports belong to the UI thread; other threads reach them
 * through post().
 */
#include "platform/windows/webview2_shell.hpp"

#include <commctrl.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "platform/call_body.hpp"
#include "platform/open_address.hpp"
#include "platform/system.hpp"
#include "platform/windows/foreground.hpp"
#include "platform/windows/wide.hpp"

namespace lumo::platform::windows {
namespace {

constexpr wchar_t kWindowClass[] = L"OrkanoLumoWindow";
constexpr wchar_t kMessageClass[] = L"OrkanoLumoMessages";
// Numbers from WM_APP upwards are left to applications, so this cannot collide with a system
// message.
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT_PTR kFlushTimer = 1;
constexpr char kAssetScheme[] = "lumo";
constexpr char kIpcScheme[] = "lumo-ipc";
// The streamed channel request of other engines; here channels are web messages.
constexpr char kChannelCommand[] = "event.channel";
// Events per batch: large enough for throughput, small enough that handling
// one never holds the page's frames up.
constexpr std::size_t kEventsPerFlush = 1000;
constexpr UINT kFlushIntervalMs = 8;
// After a large batch the page's own work (its frames) gets this long before
// the next; small batches go out at once.
constexpr ULONGLONG kPageTurnMs = 16;
// Compared with the largest message sent in one flush: 8192 bytes or more makes the next flush
// wait for the page's turn, 8191 does not.
constexpr std::size_t kPacedBatchBytes = 8 * 1024;
constexpr auto kCleanupDrain = std::chrono::milliseconds(1500);
// The bridge's own messages are small; anything larger is not read.
constexpr std::size_t kMaxMessageBytes = 4096;
// A document asks once; a page asking without end gets no more than this.
constexpr std::size_t kMaxChannelsPerFrame = 16;

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a-b" with "-" to "--" gives "a--b" and ends. `from` must not be empty, since an
// empty string is found at every position and the loop would not end.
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

// Decodes once, from left to right: "%2e" becomes ".", and "%2541" becomes "%41" and no further. A
// percent sign without two hex digits behind it is kept as it is, so "100%" and "%zz" come out
// unchanged. A plus sign is not turned into a space.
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

// Without a window this is the system's DPI, which is what a window not yet created has to be
// sized by. A zero answer falls back to 96, so callers can scale by the result without checking
// it.
UINT dpi_of(HWND hwnd) {
  const UINT dpi = hwnd ? ::GetDpiForWindow(hwnd) : ::GetDpiForSystem();
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// Also used when the minimum size is worked out, so the frame added there matches the one the
// window was created with.
DWORD window_style(const WindowSettings& w) {
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!w.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

// The outer size for a client area of `width` x `height` logical pixels.
SIZE outer_size(int width, int height, DWORD style, UINT dpi) {
  // MulDiv scales from 96 DPI with rounding: 800 logical pixels at 144 DPI are 800 * 144 / 96 =
  // 1200 physical ones. The frame and caption are added afterwards, for the same DPI.
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

// A success reads {"ok":true,"value":...}, a failure {"ok":false,"error":...}, and a dropped call
// has no body at all. Text that is not valid UTF-8 gets replacement characters; with the default
// handler dump() would throw here.
std::string ipc_answer(ReplyKind kind, nlohmann::json value) {
  if (kind == ReplyKind::Dropped) return {};
  nlohmann::json answer = {{"ok", kind == ReplyKind::Ok}};
  answer[kind == ReplyKind::Ok ? "value" : "error"] = std::move(value);
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ResourceResponse ipc_response(int status, const std::string& origin, std::string body) {
  ResourceResponse r;
  r.status = status;
  // Statuses other than the three named get the last phrase, so a caller with another status, such
  // as the 404 in serve_ipc, sets the reason itself.
  r.reason = status == 200   ? "OK"
             : status == 204 ? "No Content"
             : status == 413 ? "Payload Too Large"
                             : "Method Not Allowed";
  r.headers = {{"Content-Type", "application/json"},
               // Only the document that asked may read its answer.
               {"Access-Control-Allow-Origin", origin},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

// Header names are compared without regard to case, and the first match wins. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which bytes above 127 can
// be in a plain char.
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

void show_runtime_missing_dialog(const std::string& title, const std::string& text) {
  // The configuration holds bare pointers into these two strings, so they have to live until
  // TaskDialogIndirect returns, which is when the user has closed the dialog.
  const std::wstring wtitle = to_wide(title), wtext = to_wide(text);
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ENABLE_HYPERLINKS;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = wtitle.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszContent = wtext.c_str();
  // A lambda without captures, since the system takes a plain function pointer. For a clicked link
  // lp points to its address as wide text; S_OK keeps the dialog open afterwards.
  config.pfCallback = [](HWND, UINT msg, WPARAM, LPARAM lp, LONG_PTR) -> HRESULT {
    if (msg == TDN_HYPERLINK_CLICKED && lp) (void)open_address(from_wide(reinterpret_cast<const wchar_t*>(lp)));
    return S_OK;
  };
  ::TaskDialogIndirect(&config, nullptr, nullptr, nullptr);
}

EngineOptions engine_options(const ShellSettings& settings) {
  EngineOptions o;
  o.user_data_folder = user_data_dir(settings.identifier).wstring();
  o.browser_arguments = to_wide(kBrowserArguments);
  o.schemes = {{kAssetScheme, true, true, {}},
               // Every page's fetch may reach the bridge; the answer says who may read it.
               {kIpcScheme, true, true, {"*"}}};
  return o;
}

Webview2Shell::Webview2Shell(ShellSettings settings, std::unique_ptr<Engine> engine, ShellHooks hooks)
    : settings_(std::move(settings)), engine_(std::move(engine)), hooks_(std::move(hooks)) {
  // The thread that constructs the shell owns the message window, and a window's messages are
  // delivered only to its own thread. The same thread therefore has to call run().
  ui_thread_ = ::GetCurrentThreadId();
  // One key for the life of this shell. It is written into the bridge script of each view, and
  // read_call_body checks incoming calls and channel requests against it.
  key_ = random_alnum(40);
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Webview2Shell::message_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kMessageClass;
  ::RegisterClassExW(&wc);
  // Created here and not in run(), so that work posted before the loop starts already has a window
  // to go to; it waits in the queue until messages are pumped.
  message_window_ = ::CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  ::SetWindowLongPtrW(message_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Webview2Shell::~Webview2Shell() {
  close_all_quietly();
  if (message_window_) {
    ::SetWindowLongPtrW(message_window_, GWLP_USERDATA, 0);
    ::DestroyWindow(message_window_);
  }
}

bool Webview2Shell::on_ui_thread() const { return ::GetCurrentThreadId() == ui_thread_; }

Result<void> Webview2Shell::run(const std::function<Result<void>()>& on_ready,
                                const std::function<void(RunEvent)>& on_event) {
  on_event_ = on_event;
  if (auto error = engine_->start(engine_options(settings_))) {
    if (error->kind == EngineFailure::RuntimeMissing && hooks_.runtime_missing)
      hooks_.runtime_missing(kRuntimeMissingTitle, kRuntimeMissingText);
    return fail("window: " + error->text);
  }
  for (const auto& w : settings_.windows) {
    if (auto made = create_window(w); !made) {
      close_all_quietly();
      return made;
    }
  }
  // The views arrive through the message loop; the windows are not ready
  // for pages until each has its view (or there is none to be had).
  MSG msg;
  bool quit = false;
  const auto all_done = [this] {
    // True for an empty list too: with no windows configured the wait ends at once and Ready
    // follows.
    return std::all_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->view_done; });
  };
  // quit_requested_ is tested as well because the user can close the last window before its view
  // is there. begin_exit then empties windows_, which all_done() alone would take for success.
  while (!all_done() && !view_error_ && !quit_requested_) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      // GetMessageW gives 0 for WM_QUIT and -1 for an error. WM_QUIT has been taken from the queue
      // by now, so the main loop below must be skipped; it would wait for a second one.
      quit = true;
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (view_error_) {
    if (view_error_->kind == EngineFailure::RuntimeMissing && hooks_.runtime_missing)
      hooks_.runtime_missing(kRuntimeMissingTitle, kRuntimeMissingText);
    close_all_quietly();
    return fail("window: " + view_error_->text);
  }
  if (!quit && !quit_requested_) {
    // Ready is raised before on_ready runs. If on_ready fails, the windows close and its error is
    // returned without an Exit event; Exit is raised only when the run ends by a quit.
    on_event_(RunEvent::Ready);
    if (auto outcome = on_ready(); !outcome) {
      close_all_quietly();
      return outcome;
    }
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  on_event_(RunEvent::Exit);
  return {};
}

Result<void> Webview2Shell::create_window(const WindowSettings& w) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  // The window class belongs to the process and is registered once, on the first call; later
  // windows use the stored outcome.
  static const bool registered = [instance] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Webview2Shell::window_proc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(32512));
    wc.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&wc) != 0;
  }();
  if (!registered) return fail("window: cannot register the window class: " + system_error_text(::GetLastError()));

  auto window = std::make_unique<Window>();
  window->label = w.label;
  window->settings = w;
  window->id = next_view_id_++;
  // Kept until the view exists. view_ready loads it, and a navigate() that comes earlier replaces
  // it, so only the last address asked for is opened.
  window->pending_url = asset_url(w.url);
  const DWORD style = window_style(w);
  const SIZE size = outer_size(w.width, w.height, style, dpi_of(nullptr));
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (w.centered) {
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The work area leaves out the taskbar, and its left and top are not zero when the taskbar
    // sits there. With a work area from 0 to 1920 and a window 1000 wide, x is 0 + 920 / 2 = 460.
    x = work.left + (work.right - work.left - size.cx) / 2;
    y = work.top + (work.bottom - work.top - size.cy) / 2;
  }
  Window* raw = window.get();
  // Listed before the window is created, because CreateWindowExW calls window_proc before it
  // returns. Until the handle is stored, window_proc recognises this entry as the last one and by
  // its null hwnd.
  windows_.push_back(std::move(window));
  const HWND hwnd = ::CreateWindowExW(0, kWindowClass, to_wide(w.title).c_str(), style, x, y, size.cx, size.cy,
                                      nullptr, nullptr, instance, this);
  if (!hwnd) {
    windows_.pop_back();
    return fail("window: cannot create window " + w.label + ": " + system_error_text(::GetLastError()));
  }
  raw->hwnd = hwnd;
  // The system placed the window at the system's DPI; on another monitor the
  // client area must still be the logical size.
  if (const UINT dpi = dpi_of(hwnd); dpi != dpi_of(nullptr)) {
    const SIZE scaled = outer_size(w.width, w.height, style, dpi);
    ::SetWindowPos(hwnd, nullptr, 0, 0, scaled.cx, scaled.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  {
    // labels_ repeats the labels of windows_ under a lock, so has_window can answer on another
    // thread without touching the list itself.
    std::lock_guard lock(labels_mutex_);
    labels_.insert(w.label);
  }
  if (w.visible) {
    ::ShowWindow(hwnd, w.focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
    ::UpdateWindow(hwnd);
    if (w.focused) ::SetForegroundWindow(hwnd);
  }

  ViewSettings vs;
  // The key is made by random_alnum and is put into the script without escaping. An empty bridge
  // script leaves the view without a document script.
  if (!settings_.bridge_script.empty()) vs.document_script = replace_all(settings_.bridge_script, "@LUMO_KEY@", key_);
  vs.request_filters = {std::string(kAssetScheme) + "://*", std::string(kIpcScheme) + "://*"};
  std::copy(std::begin(w.background), std::end(w.background), vs.background);
  // The callbacks hold the id and not the Window, because the engine may call them after the
  // window has gone. Ids are counted up and not used again, so a late callback finds nothing
  // rather than another window.
  const std::uint64_t id = raw->id;
  ViewEvents events;
  events.navigation_starting = [this, id](FrameId frame, NavigationId navigation) {
    // Navigations are kept as a set of ids because a new one can start before the last has ended;
    // the frame counts as busy until the set is empty.
    if (Frame* f = find_frame(id, frame)) f->navigating.insert(navigation);
  };
  events.document_committed = [this, id](FrameId frame, NavigationId navigation) {
    if (Frame* f = find_frame(id, frame)) f->navigating.erase(navigation);
    // A new top document takes its frames with it; a frame's new document
    // ends only that frame's channels. Each new document opens its own.
    if (frame == kTopFrame) close_documents(id);
    else close_frame(id, frame);
    schedule_flush();  // another navigation may have been holding the rest
  };
  events.navigation_completed = [this, id](FrameId frame, NavigationId navigation) {
    // Ended without a new document (cancelled, replaced, a download): the
    // documents there stay, and get what was held for them.
    if (Frame* f = find_frame(id, frame); f && f->navigating.erase(navigation)) schedule_flush();
  };
  events.frame_created = [this, id](FrameId frame) {
    if (Window* w = find(id)) w->frames.try_emplace(frame);
  };
  events.frame_destroyed = [this, id](FrameId frame) {
    close_frame(id, frame);
    if (Window* w = find(id); w && frame != kTopFrame) w->frames.erase(frame);
  };
  events.web_message = [this, id](FrameId frame, const std::string& source, const std::string& json) {
    on_web_message(id, frame, source, json);
  };
  events.resource_requested = [this, id](ResourceRequest request, Respond respond) {
    serve_request(id, std::move(request), std::move(respond));
  };
  engine_->create_view(hwnd, vs, std::move(events),
                       [this, id](std::unique_ptr<EngineView> view, std::optional<EngineError> error) {
                         view_ready(id, std::move(view), error);
                       });
  return {};
}

void Webview2Shell::view_ready(std::uint64_t id, std::unique_ptr<EngineView> view,
                               const std::optional<EngineError>& error) {
  // The window may have been closed while the engine was still making its view. Such a view is
  // closed here, as nothing else would own it.
  Window* w = find(id);
  if (!w) {
    if (view) view->close();
    return;
  }
  // Set for a failure as well, since it means that the wait in run() is over for this window, not
  // that a view exists. Of several failures the first is the one reported.
  w->view_done = true;
  if (!view) {
    if (!view_error_) view_error_ = error ? *error : EngineError{EngineFailure::Other, "no web view"};
    return;
  }
  w->view = std::move(view);
  // WM_SIZE messages that came before the view were ignored, so the view gets its first size here,
  // before it loads a page.
  RECT client{};
  ::GetClientRect(w->hwnd, &client);
  w->view->set_bounds(client);
  if (!w->pending_url.empty()) w->view->navigate(std::exchange(w->pending_url, {}));
}

Webview2Shell::Window* Webview2Shell::find(const std::string& label) {
  for (auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

Webview2Shell::Window* Webview2Shell::find(HWND hwnd) {
  for (auto& w : windows_)
    if (w->hwnd == hwnd) return w.get();
  return nullptr;
}

Webview2Shell::Window* Webview2Shell::find(std::uint64_t id) {
  for (auto& w : windows_)
    if (w->id == id) return w.get();
  return nullptr;
}

Webview2Shell::Frame* Webview2Shell::find_frame(std::uint64_t view, FrameId frame) {
  Window* w = find(view);
  if (!w) return nullptr;
  const auto it = w->frames.find(frame);
  return it == w->frames.end() ? nullptr : &it->second;
}

// Gives an empty label for a view that has gone; flush passes this to channel_.take as the lookup
// from view to label.
std::string Webview2Shell::label_of(std::uint64_t id) const {
  for (const auto& w : windows_)
    if (w->id == id) return w->label;
  return {};
}

HWND Webview2Shell::window_handle(const std::string& label) const {
  for (const auto& w : windows_)
    if (w->label == label) return w->hwnd;
  return nullptr;
}

bool Webview2Shell::has_window(const std::string& label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.count(label) > 0;
}

Result<void> Webview2Shell::navigate(const std::string& label, const std::string& url) {
  if (!has_window(label)) return fail("window not found: " + label);
  // Success means only that the label existed and the navigation was queued. If the window closes
  // before the posted function runs, the request ends without an error.
  post([this, label, url] {
    Window* w = find(label);
    if (!w) return;
    if (w->view) w->view->navigate(url);
    else w->pending_url = url;
  });
  return {};
}

void Webview2Shell::emit(const std::string& event, std::string payload_json) {
  if (channel_.push(event, std::move(payload_json))) schedule_flush();
}

void Webview2Shell::emit_to(const std::string& label, const std::string& event, std::string payload_json) {
  if (channel_.push(event, std::move(payload_json), label)) schedule_flush();
}

Result<void> Webview2Shell::subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                      const std::string& event, std::uint64_t handler) {
  return channel_.subscribe(view, origin, channel, event, handler);
}

Result<void> Webview2Shell::unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                        const std::string& event, std::uint64_t handler) {
  return channel_.unsubscribe(view, origin, channel, event, handler);
}

void Webview2Shell::emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) {
  if (channel_.push_to_document(document, event, std::move(payload_json))) schedule_flush();
}

void* Webview2Shell::native_window(const std::string& label) { return window_handle(label); }

void Webview2Shell::close_documents(std::uint64_t view) {
  if (Window* w = find(view))
    for (auto& entry : w->frames) entry.second.documents.clear();
  // The frame entries stay, as frames come and go by their own events; only their documents end.
  // The channel names the documents that belonged to the view, so this also works from
  // forget_window, where the window has already left the list.
  for (const auto document : channel_.forget_view(view)) {
    transports_.erase(document);
    if (settings_.on_document_gone) settings_.on_document_gone(document);
  }
  count_outstanding();
}

void Webview2Shell::close_frame(std::uint64_t view, FrameId frame) {
  if (Frame* f = find_frame(view, frame))
    for (const auto document : std::exchange(f->documents, {})) close_document(document);
}

bool Webview2Shell::held(const Window& w, FrameId frame) {
  const auto busy = [&w](FrameId f) {
    const auto it = w.frames.find(f);
    return it != w.frames.end() && !it->second.navigating.empty();
  };
  // A subframe is also held while the top frame navigates, because a new top document ends the
  // documents of its subframes. Held batches stay in the outbox: they go with the document if the
  // navigation commits, and are sent if it ends without one.
  return busy(frame) || (frame != kTopFrame && busy(kTopFrame));
}

void Webview2Shell::close_document(std::uint64_t document) {
  const auto it = transports_.find(document);
  // A second call for the same document stops here, so its owner is told only once. The frame is
  // looked up before the transport is erased, because the transport holds the view and frame
  // numbers.
  if (it == transports_.end()) return;
  if (Frame* f = find_frame(it->second.view, it->second.frame)) f->documents.erase(document);
  transports_.erase(it);
  channel_.close(document);
  count_outstanding();
  if (settings_.on_document_gone) settings_.on_document_gone(document);
}

void Webview2Shell::count_outstanding() {
  std::size_t n = 0;
  // Counts batches still queued and batches sent but not acknowledged: two in the outbox with 5
  // sent and 4 acknowledged make 3. exit_cleanup waits for the total to reach zero.
  for (const auto& [document, t] : transports_) n += t.outbox.size() + (t.sent - t.acked);
  outstanding_ = n;
}

void Webview2Shell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fn));
  }
  ::PostMessageW(message_window_, kRunPosted, 0, 0);
}

void Webview2Shell::run_posted() {
  // One message empties the whole queue, so the messages of the other posts often find nothing to
  // do. The lock is released before fn runs, which lets fn post again; what it adds runs in this
  // same pass.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

void Webview2Shell::request_exit() {
  post([this] { begin_exit(); });
}

// The exit request: raised once, then every window goes and the loop ends.
void Webview2Shell::begin_exit() {
  if (quit_requested_ || cleaned_) return;
  // Set before the event is raised, so a handler that leads back here returns at the first line.
  // After close_all_quietly cleaned_ has the same effect, and no exit event follows.
  quit_requested_ = true;
  on_event_(RunEvent::ExitRequested);
  while (!windows_.empty()) forget_window(windows_.back()->hwnd);
  ::PostQuitMessage(0);
}

void Webview2Shell::on_close(HWND hwnd) {
  if (cleaned_) return;
  // Closing the last window ends the program; with others open only this one goes.
  if (windows_.size() <= 1) begin_exit();
  else forget_window(hwnd);
}

void Webview2Shell::forget_window(HWND hwnd) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->hwnd != hwnd) continue;
    // The window leaves the list before it is taken apart, while this pointer keeps it alive.
    // Callbacks and messages caused by the closing then find no window and do nothing.
    std::unique_ptr<Window> w = std::move(*it);
    windows_.erase(it);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.erase(w->label);
    }
    close_documents(w->id);
    // The view is closed while its host window still exists. Clearing the user data afterwards
    // sends the messages of DestroyWindow to the default handling.
    if (w->view) w->view->close();
    w->view.reset();
    if (w->hwnd) {
      ::SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
      ::DestroyWindow(w->hwnd);
    }
    return;
  }
}

void Webview2Shell::close_all_quietly() {
  // Set first: from here on a close raises no run event, and a flush posted earlier does not start
  // the timer again.
  cleaned_ = true;
  ::KillTimer(message_window_, kFlushTimer);
  flush_timer_ = false;
  while (!windows_.empty()) forget_window(windows_.back()->hwnd);
}

// Before the process is replaced or ended without the loop: events already
// emitted still reach the pages (bounded, so a hung page cannot hold the
// exit), then the views and windows close. No run event is raised.
void Webview2Shell::exit_cleanup() {
  const auto deadline = std::chrono::steady_clock::now() + kCleanupDrain;
  const auto drained = [this] { return !channel_.pending() && outstanding_ == 0; };
  exiting_ = true;  // nothing is painted any more: no pauses between batches
  if (on_ui_thread()) {
    MSG msg;
    bool quit_seen = false;
    int quit_code = 0;
    // The loop is pumped here because flushes and acknowledgements arrive as messages on this very
    // thread; sleeping instead would keep the events from ever draining. With no message waiting
    // it sleeps up to 5 ms, so the deadline is still seen.
    while (!drained() && std::chrono::steady_clock::now() < deadline) {
      if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          // A WM_QUIT taken here was meant for the loop in run(). It is remembered with its code
          // and posted again once the windows are closed, or that loop would not end.
          quit_seen = true;
          quit_code = static_cast<int>(msg.wParam);
          continue;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      } else {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      }
    }
    close_all_quietly();
    if (quit_seen) ::PostQuitMessage(quit_code);
    return;
  }
  // On another thread the UI thread is left to deliver the events, and this one only watches the
  // counters until they are empty or 1.5 seconds have passed.
  while (!drained() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the posted function because the wait below gives up after two seconds. The
  // function may run later than that, when a state on this stack would be gone.
  auto done = std::make_shared<Done>();
  post([this, done] {
    close_all_quietly();
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->m);
  done->cv.wait_for(lock, std::chrono::seconds(2), [&] { return done->done; });
}

// Any thread.
void Webview2Shell::schedule_flush() {
  // SetTimer has to be called on the thread that owns the message window, and so the flag needs no
  // lock. Calling SetTimer for a running timer starts its interval afresh; without the flag a
  // steady stream of events could keep pushing the flush back.
  post([this] {
    if (flush_timer_ || cleaned_) return;
    flush_timer_ = true;
    ::SetTimer(message_window_, kFlushTimer, kFlushIntervalMs, nullptr);
  });
}

void Webview2Shell::flush() {
  // The timer keeps running, so the flush is tried again about 8 ms later. After a batch of 10000
  // bytes acknowledged 5 ms ago this returns; at 16 ms it goes on.
  if (last_batch_ >= kPacedBatchBytes && !exiting_ && ::GetTickCount64() - last_delivered_ < kPageTurnMs) return;
  // Every document gets its own queue: one that is slow to acknowledge (or
  // never does) holds up its own events only.
  auto deliveries = channel_.take(kEventsPerFlush, [this](std::uint64_t v) { return label_of(v); });
  // send_next raises this to the largest message it sends below. A flush that sends nothing leaves
  // zero, and the next one is not delayed.
  last_batch_ = 0;
  for (auto& d : deliveries) {
    const auto it = transports_.find(d.document);
    if (it == transports_.end()) continue;
    // The batch is set into a JSON object, so the line break that ended it is taken off.
    if (!d.batch.empty() && d.batch.back() == '\n') d.batch.pop_back();
    // The handle rides along, so a message that reaches a later document of
    // the frame is recognised there as not its own.
    std::string message = "{\"document\":" + std::to_string(d.document) + ",\"batch\":" + d.batch + "}";
    Transport& t = it->second;
    // A document that takes nothing loses these events, not its channel.
    if (!admit_batch(d.document, t.outbox_bytes, message.size())) continue;
    t.outbox_bytes += message.size();
    t.outbox.push_back(std::move(message));
  }
  // Goes through all documents and not only those with new events: one that has acknowledged since
  // the last flush may have older batches waiting.
  for (const auto& [document, t] : transports_) send_next(document);
  count_outstanding();
  // A document still waiting to acknowledge resumes the timer when it does,
  // one held by a navigation when that ends.
  const bool sendable = std::any_of(transports_.begin(), transports_.end(), [this](const auto& e) {
    const Transport& t = e.second;
    const Window* w = find(t.view);
    return !t.outbox.empty() && t.acked == t.sent && w && !held(*w, t.frame);
  });
  // The timer stops only when there is nothing left to take and nothing that could be sent now.
  // The flag is cleared with it, so the next schedule_flush starts a new one.
  if (channel_.pending() || sendable) return;
  ::KillTimer(message_window_, kFlushTimer);
  flush_timer_ = false;
}

void Webview2Shell::send_next(std::uint64_t document) {
  const auto it = transports_.find(document);
  if (it == transports_.end()) return;
  Transport& t = it->second;
  // At most one batch is on its way to a document; the next has to wait until acked has caught up
  // with sent.
  if (t.outbox.empty() || t.acked < t.sent) return;
  Window* w = find(t.view);
  if (!w || !w->view || held(*w, t.frame)) return;
  std::string message = std::move(t.outbox.front());
  t.outbox.pop_front();
  // Takes off what flush added for this message, so the sum passed to admit_batch stays the size
  // of what is really queued.
  t.outbox_bytes -= message.size();
  last_batch_ = std::max(last_batch_, message.size());
  ++t.sent;
  // Refused by the engine: the batch is lost, as one for a document that went
  // is; nothing waits on it.
  if (!w->view->post_web_message(t.frame, message)) ++t.acked;
}

void Webview2Shell::acknowledge(std::uint64_t view, FrameId frame, std::uint64_t document, std::uint64_t count) {
  const auto it = transports_.find(document);
  // Only the frame that holds the channel can speak for it.
  if (it == transports_.end() || it->second.view != view || it->second.frame != frame) return;
  Transport& t = it->second;
  // The count is a running total, not the number of one batch. It is kept between acked and sent:
  // with 5 sent and 3 acknowledged, a report of 9 counts as 5 and a late report of 2 leaves 3.
  t.acked = std::max(t.acked, std::min(count, t.sent));
  // The page's turn is measured from the moment it reports a batch as handled, not from when the
  // batch was sent.
  last_delivered_ = ::GetTickCount64();
  count_outstanding();
  // The next batch goes with the timer, after the page's turn where one is due.
  if (!t.outbox.empty()) schedule_flush();
}

void Webview2Shell::serve_request(std::uint64_t view, ResourceRequest request, Respond respond) {
  const std::string scheme = scheme_of(request.uri);
  if (scheme == kIpcScheme) return serve_ipc(view, request, std::move(respond));
  ResourceResponse r;
  // A scheme that is neither of the two gives a null asset and so the same 404 as an unknown path.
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

void Webview2Shell::serve_ipc(std::uint64_t view, const ResourceRequest& request, Respond respond) {
  // The engine sets Origin for the document that sent the request; a page
  // cannot choose it. Neither the body nor the view's address says who called.
  const std::string origin = request.header("Origin").value_or("null");
  const Window* w = find(view);
  if (request.method != "POST" || !w || !settings_.on_call) {
    respond(ipc_response(405, origin, ""));
    return;
  }
  IncomingCall call;
  call.window = w->label;
  call.view = view;
  call.origin = origin;
  std::string path = path_of(request.uri);
  // The path without its first slash names the command, so "/a%2Eb" calls "a.b". The size limit
  // depends on the command, which is why the name is worked out before the body is checked and
  // parsed.
  call.command = percent_decode(path.starts_with("/") ? path.substr(1) : path);
  if (request.body_over || request.body.size() > body_limit(call.command)) {
    respond(ipc_response(413, origin, too_large_answer(call.command)));
    return;
  }
  auto body = read_call_body(request.body, key_);
  if (call.command == kChannelCommand) {
    // Event channels are web messages here (below); this engine cannot keep
    // a request's answer open as a stream.
    ResourceResponse refused = ipc_response(404, origin, "");
    refused.reason = "Not Found";
    respond(std::move(refused));
    return;
  }
  // A wrong key does not end the call here; the result is handed on in the call for on_call to act
  // on.
  call.key_ok = body.key_ok;
  call.args_too_deep = body.too_deep;
  call.args = std::move(body.args);
  // The calling document, when it names its channel from its own view and origin.
  if (const auto t = call.args.find("channel"); t != call.args.end() && t->is_string())
    if (const auto document = channel_.document_of(view, origin, t->get<std::string>())) call.document = *document;

  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto shared_respond = std::make_shared<Respond>(std::move(respond));
  Reply reply = [this, origin, answered, shared_respond](ReplyKind kind, nlohmann::json value) {
    // The first answer wins and later ones are ignored. The flag is atomic and shared, so this
    // holds for copies of the reply and for threads that answer at the same moment.
    if (answered->exchange(true)) return;
    std::string text = ipc_answer(kind, std::move(value));
    // Respond is called on the UI thread, whichever thread gives the answer. A dropped call is
    // still answered, with an empty 204, so the page's request does not stay open.
    post([origin, kind, shared_respond, text = std::move(text)]() mutable {
      (*shared_respond)(ipc_response(kind == ReplyKind::Dropped ? 204 : 200, origin, std::move(text)));
    });
  };
  settings_.on_call(std::move(call), std::move(reply));
}

// A message from one document: the engine says which frame sent it and the
// address of the document there. Only the bridge's two messages mean anything.
void Webview2Shell::on_web_message(std::uint64_t view, FrameId frame, const std::string& source,
                                   const std::string& json) {
  Window* w = find(view);
  if (!w || !w->view || !w->frames.count(frame) || json.size() > kMaxMessageBytes) return;
  // Parsing is told not to throw; text that is not JSON gives a discarded value, which is no
  // object and is left out by the next test.
  const auto message = nlohmann::json::parse(json, nullptr, false);
  if (!message.is_object()) return;
  if (const auto ack = message.find("lumoAck"); ack != message.end()) {
    const auto document = message.find("document");
    if (ack->is_number_unsigned() && document != message.end() && document->is_number_unsigned())
      acknowledge(view, frame, document->get<std::uint64_t>(), ack->get<std::uint64_t>());
    return;
  }
  const auto asks = message.find("lumoChannel");
  if (asks == message.end() || *asks != true) return;
  // Its own answer is matched by this; anything else is not echoed.
  const auto request = message.find("request");
  // A missing, non-text or over-long id becomes an empty one; the channel request itself still
  // goes ahead.
  const std::string correlation =
      request != message.end() && request->is_string() && request->get<std::string>().size() <= 64
          ? request->get<std::string>()
          : std::string();
  // The origin is the engine's record of the sender, never the message's.
  const std::string origin = origin_of(source);
  // Channel requests need the key. The log line carries the origin through log_safe and leaves out
  // the message itself.
  if (!read_call_body(json, key_).key_ok) {
    const std::string line = "orkano-lumo: dropped a channel request without this run's key from " + log_safe(origin) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  open_channel(*w, frame, origin, correlation);
}

// The channel belongs to the document now in `frame`: its answer and its
// batches go down that frame's pipe only, and it ends with that document.
void Webview2Shell::open_channel(Window& w, FrameId frame, const std::string& origin, const std::string& request) {
  // Uses at(), so the frame must already be listed; on_web_message has checked that. The
  // seventeenth channel in one frame is answered with an error, and those already open go on.
  auto& documents = w.frames.at(frame).documents;
  nlohmann::json answer = {{"request", request}};
  if (documents.size() >= kMaxChannelsPerFrame) {
    answer["error"] = "too many event channels in this document";
    w.view->post_web_message(frame, answer.dump());
    return;
  }
  const auto opened = channel_.open(w.id, origin);
  documents.insert(opened.document);
  // The transport is registered before the answer goes out, so the document is complete by the
  // time the page can use its token. If the engine refuses the answer, close_document takes all of
  // it back.
  Transport& t = transports_[opened.document];
  t.view = w.id;
  t.frame = frame;
  answer["channel"] = opened.token;
  answer["document"] = opened.document;
  if (!w.view->post_web_message(frame, answer.dump())) close_document(opened.document);
}

LRESULT CALLBACK Webview2Shell::message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<Webview2Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // The pointer is null while the window is being created and after the destructor has cleared it;
  // messages at those times get the default handling.
  if (self && msg == kRunPosted) {
    self->run_posted();
    return 0;
  }
  if (self && msg == WM_TIMER && wp == kFlushTimer) {
    self->flush();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK Webview2Shell::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* self = reinterpret_cast<Webview2Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  Window* w = nullptr;
  if (self) {
    w = self->find(hwnd);
    // Messages during CreateWindowExW arrive before the handle is stored.
    if (!w && !self->windows_.empty() && !self->windows_.back()->hwnd) w = self->windows_.back().get();
  }
  if (!self || !w) return ::DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_GETMINMAXINFO: {
      const auto& s = w->settings;
      // The configured minimum is for the client area, while Windows wants the outer size, so the
      // frame is added for the window's present DPI. A side left at zero keeps the system's own
      // minimum.
      if (s.min_width > 0 || s.min_height > 0) {
        const SIZE min = outer_size(s.min_width, s.min_height, window_style(s), dpi_of(hwnd));
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        if (s.min_width > 0) info->ptMinTrackSize.x = min.cx;
        if (s.min_height > 0) info->ptMinTrackSize.y = min.cy;
      }
      return 0;
    }
    case WM_SIZE:
      if (w->view) {
        RECT client{};
        ::GetClientRect(hwnd, &client);
        w->view->set_bounds(client);
      }
      return 0;
    case WM_DPICHANGED: {
      // Windows suggests the rectangle for the new DPI in lp. Taking it as given keeps the window
      // in place under the pointer while it is dragged between monitors.
      const auto* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT client{};
      ::GetClientRect(hwnd, &client);
      const auto& bg = w->settings.background;
      // Paints the configured colour until the view covers the client area. Returning 1 tells
      // Windows that the background is done.
      HBRUSH brush = ::CreateSolidBrush(RGB(bg[0], bg[1], bg[2]));
      ::FillRect(reinterpret_cast<HDC>(wp), &client, brush);
      ::DeleteObject(brush);
      return 1;
    }
    case WM_CLOSE:
      self->on_close(hwnd);
      return 0;
    case WM_QUERYENDSESSION:
      // Agrees to the end of the session but closes nothing yet, because another program may still
      // refuse it. The exit starts at WM_ENDSESSION, and only when wp says the session really
      // ends.
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the backend goes with us, as on a close.
      if (wp) self->begin_exit();
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

Result<nlohmann::json> Webview2Shell::window_call(const std::string& label, const std::string& op,
                                                  const nlohmann::json& args) {
  using nlohmann::json;
  // The two lists come before the label lookup, so they answer for an unknown label too. The
  // window list is read without a lock, so this method has to run on the UI thread.
  if (op == "window.list") {
    json labels = json::array();
    for (const auto& w : windows_) labels.push_back(w->label);
    return labels;
  }
  if (op == "webview.list") {
    json views = json::array();
    for (const auto& w : windows_) views.push_back({{"label", w->label}, {"windowLabel", w->label}});
    return views;
  }
  Window* w = find(label);
  if (!w) return fail("window not found");
  const HWND hwnd = w->hwnd;
  const auto position = [](long x, long y) { return json{{"x", x}, {"y", y}}; };
  const auto size = [](long width, long height) { return json{{"width", width}, {"height", height}}; };
  const auto monitor_json = [](HMONITOR m) -> json {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    // No monitor, or one that was unplugged after it was listed, reads as JSON null instead of
    // failing the call.
    if (!m || !::GetMonitorInfoW(m, &info)) return nullptr;
    UINT dpi_x = USER_DEFAULT_SCREEN_DPI, dpi_y = USER_DEFAULT_SCREEN_DPI;
    if (FAILED(::GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = USER_DEFAULT_SCREEN_DPI;
    const RECT& r = info.rcMonitor;
    return {{"name", from_wide(info.szDevice)},
            {"position", {{"x", r.left}, {"y", r.top}}},
            {"size", {{"width", r.right - r.left}, {"height", r.bottom - r.top}}},
            {"scaleFactor", static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI}};
  };
  const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
  const LONG ex_style = ::GetWindowLongW(hwnd, GWL_EXSTYLE);

  if (op == "window.title") {
    const int n = ::GetWindowTextLengthW(hwnd);
    // One character more than the text, for the terminator that GetWindowTextW writes. The string
    // is then cut to the length really copied.
    std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
    title.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, title.data(), n + 1)));
    return json(from_wide(title));
  }
  if (op == "window.theme") {
    // Starts as 1, so a system without this registry value is reported as light.
    DWORD light = 1, bytes = sizeof light;
    ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &bytes);
    return json(light ? "light" : "dark");
  }
  if (op == "window.outer_position") {
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    return position(r.left, r.top);
  }
  if (op == "window.inner_position") {
    // The client area's own corner (0, 0) turned into screen coordinates, which leaves out the
    // frame and caption that outer_position includes.
    POINT p{0, 0};
    ::ClientToScreen(hwnd, &p);
    return position(p.x, p.y);
  }
  if (op == "webview.position") return position(0, 0);  // the view fills the client area
  if (op == "window.inner_size" || op == "webview.size") {
    RECT r{};
    ::GetClientRect(hwnd, &r);
    return size(r.right - r.left, r.bottom - r.top);
  }
  if (op == "window.outer_size") {
    RECT r{};
    ::GetWindowRect(hwnd, &r);
    return size(r.right - r.left, r.bottom - r.top);
  }
  // The DPI divided by 96, so 144 gives 1.5. Sizes and positions in the other answers are not
  // divided by it.
  if (op == "window.scale_factor") return json(static_cast<double>(dpi_of(hwnd)) / USER_DEFAULT_SCREEN_DPI);
  if (op == "window.current_monitor") return monitor_json(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONULL));
  if (op == "window.primary_monitor") return monitor_json(::MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));
  if (op == "window.available_monitors") {
    json list = json::array();
    std::vector<HMONITOR> monitors;
    ::EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
          // The callback is a plain function without captures, so the list travels through the
          // LPARAM. The enumeration is finished before the call returns, which keeps the pointer
          // good.
          reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(m);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&monitors));
    for (HMONITOR m : monitors) list.push_back(monitor_json(m));
    return list;
  }
  if (op == "window.monitor_from_point") {
    // Whatever the page sends: another type or a number out of range reads as 0.
    const auto coordinate = [&](const char* name) -> long {
      const auto it = args.find(name);
      if (it == args.end() || !it->is_number()) return 0;
      const double v = it->get<double>();
      // The range is checked before the cast, because converting a double that does not fit into a
      // long is undefined. NaN fails both comparisons and reads as 0 as well.
      return v >= -1e9 && v <= 1e9 ? static_cast<long>(v) : 0;
    };
    return monitor_json(::MonitorFromPoint({coordinate("x"), coordinate("y")}, MONITOR_DEFAULTTONULL));
  }
  if (op == "window.cursor_position") {
    POINT p{0, 0};
    ::GetCursorPos(&p);
    return position(p.x, p.y);
  }
  if (op == "window.is_always_on_top") return json((ex_style & WS_EX_TOPMOST) != 0);
  if (op == "window.is_closable") return json((::GetClassLongW(hwnd, GCL_STYLE) & CS_NOCLOSE) == 0);
  // WS_CAPTION consists of two bits, so both must be set; a plain test for non-zero would also
  // accept a window that has only a border.
  if (op == "window.is_decorated") return json((style & WS_CAPTION) == WS_CAPTION);
  if (op == "window.is_enabled") return json(::IsWindowEnabled(hwnd) != FALSE);
  if (op == "window.is_focused") return json(::GetForegroundWindow() == hwnd);
  if (op == "window.is_fullscreen") return json(false);
  if (op == "window.is_maximizable") return json((style & WS_MAXIMIZEBOX) != 0);
  if (op == "window.is_resizable") return json((style & WS_THICKFRAME) != 0);
  if (op == "window.is_maximized") return json(::IsZoomed(hwnd) != FALSE);
  if (op == "window.is_minimizable") return json((style & WS_MINIMIZEBOX) != 0);
  if (op == "window.is_minimized") return json(::IsIconic(hwnd) != FALSE);
  if (op == "window.is_visible") return json(::IsWindowVisible(hwnd) != FALSE);
  if (op == "window.toggle_maximize") {
    ::ShowWindow(hwnd, ::IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
    return json(nullptr);
  }
  if (op == "window.activity_name" || op == "window.scene_identifier")
    return fail("this operation is only available on mobile");
  // A second launch asked this copy to show itself.
  if (op == "shell.show") {
    bring_window_forward(hwnd);
    if (w->view) w->view->focus();
    return json(nullptr);
  }
  if (op == "webview.toggle_devtools") {
    if (w->view) w->view->toggle_devtools();
    return json(nullptr);
  }
  return fail("unknown window operation " + op);
}

}  // namespace lumo::platform::windows
