#pragma once
// The desktop web-view shell: the event loop, windows with web views, the
// asset origin, navigation, events to pages, exit and restart.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/shell/assets.hpp"

namespace lumo::platform {

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;  // first page, relative to the asset origin
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  std::uint8_t background[3] = {255, 255, 255};
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool centered = false;
};

// A page's call as the bridge received it. `origin` is what the engine says
// about the calling document; nothing in it comes from the page's message.
struct IncomingCall {
  std::string window;  // label of the window the page is in
  std::uint64_t view = 0;
  // The calling document's handle when the call names its event channel
  // (argument `channel`) and comes from that document's view and origin; else 0.
  std::uint64_t document = 0;
  std::string origin;  // e.g. "http://127.0.0.1:51894", "lumo://localhost", "null"
  std::string command;
  bool key_ok = false;  // the message carried this run's key
  bool args_too_deep = false;  // its arguments were nested too deeply to read
  nlohmann::json args = nlohmann::json::object();
};

// Who may call what, decided from the caller's window, its origin (the
// engine's) and the command (the address) before any of the body is read.
struct CallGate {
  enum class Verdict { Allow, Refuse, NotFound };
  Verdict verdict = Verdict::Allow;
  std::string error;  // the answer to a refused or unknown call
  std::size_t body_limit = 0;  // the most an allowed call may post
  // An allowed call whose body is large: read and parsed off the UI thread,
  // one at a time per page.
  bool large = false;
};
using GateCall =
    std::function<CallGate(const std::string& window, const std::string& origin, const std::string& command)>;

enum class ReplyKind { Ok, Err, Dropped };
// Answers a call, once, from any thread. Ok and Err carry a JSON value.
using Reply = std::function<void(ReplyKind, nlohmann::json)>;
using CallHandler = std::function<void(IncomingCall, Reply)>;

// Where pages of a window may go and what they may open outside it; the
// program's grants decide, the shell asks (UI thread).
struct PageRules {
  // The page at `address` in window `label` is one of that window's own:
  // the shell's or the backend's. Empty: only the shell's own (lumo:).
  std::function<bool(const std::string& label, const std::string& address)> granted;
  // `address` may be handed to the system's handler. Empty: any http, https,
  // mailto or tel address.
  std::function<bool(const std::string& address)> openable;
};

struct ShellSettings {
  std::string identifier;  // names the per-user profile folder
  std::vector<WindowSettings> windows;
  std::span<const Asset> assets;
  std::string bridge_script;  // page-side bridge; "@LUMO_KEY@" becomes this run's key
  CallHandler on_call;  // runs on the UI thread
  // UI thread, before a call's body is read. Without it every call is let
  // through with the ordinary body limit (to `on_call`, which decides).
  GateCall gate_call;
  // UI thread: a document's channel closed (it navigated, reloaded or was
  // removed, or its window closed); what it held goes.
  std::function<void(std::uint64_t document)> on_document_gone;
  PageRules page_rules;
};

enum class RunEvent { Ready, ExitRequested, Exit };

class WebShell {
 public:
  virtual ~WebShell() = default;

  // Runs the event loop on the calling (UI) thread. When the loop is ready the
  // configured windows are created and then `on_ready` runs; an error from
  // either is returned as "window: …" or the setup step's text, and the loop
  // does not start. `on_event` sees every run event in order.
  virtual Result<void> run(const std::function<Result<void>()>& on_ready,
                           const std::function<void(RunEvent)>& on_event) = 0;

  // Any thread. True when the window existed when asked.
  virtual bool has_window(const std::string& label) = 0;
  // Any thread: navigation is requested on the UI thread; failures are dropped.
  virtual Result<void> navigate(const std::string& label, const std::string& url) = 0;
  // Any thread: broadcasts an event with a JSON payload to every page of every
  // window. Never blocks on the page and never fails.
  virtual void emit(const std::string& event, std::string payload_json) = 0;
  // Any thread: delivers an event only to the listeners of the window `label`.
  virtual void emit_to(const std::string& label, const std::string& event, std::string payload_json) = 0;
  // UI thread: an event a page emits (to every page, or to the window
  // `target`). Refused, and nothing queued, when the shell's queue of
  // events holds as much as pages may put there.
  virtual Result<void> emit_from_page(const std::string& event, std::string payload_json,
                                      const std::optional<std::string>& target) {
    if (target) emit_to(*target, event, std::move(payload_json));
    else emit(event, std::move(payload_json));
    return {};
  }
  // UI thread: a listener of the one document that holds `channel`, the token
  // its event channel gave it (platform/shell/event_channel.hpp). Refused when the
  // call does not come from that document's view and origin.
  virtual Result<void> subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                 const std::string& event, std::uint64_t handler) = 0;
  virtual Result<void> unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                   const std::string& event, std::uint64_t handler) = 0;
  // UI thread: window and web-view queries and the few actions pages may take.
  virtual Result<nlohmann::json> window_call(const std::string& label, const std::string& operation,
                                             const nlohmann::json& args) = 0;
  // UI thread: the labels of the windows open now, in the order they were made.
  virtual std::vector<std::string> window_labels() = 0;
  // UI thread: a second launch asks this copy to show window `label` (shown,
  // restored, raised, activated, the keys in its page); `startup_id` is the
  // launch's token where the desktop uses one. Not a page's operation.
  virtual Result<void> bring_forward(const std::string& label, const std::string& startup_id) = 0;
  // UI thread: an event only to the listeners of one document (its channel
  // handle); dropped when that document is gone, and by a shell whose pages
  // cannot listen.
  virtual void emit_to_document(std::uint64_t /*document*/, const std::string& /*event*/,
                                std::string /*payload_json*/) {}
  // UI thread: the user pressed a key or button in window `label` a moment
  // ago, and nothing else has used that input yet; this uses it. Always true
  // where the system does not report input.
  virtual bool take_user_input(const std::string& /*label*/) { return true; }
  // UI thread: the window's native handle (GtkWindow*, HWND), nullptr if none.
  virtual void* native_window(const std::string&) { return nullptr; }
  // Any thread: runs `fn` on the UI thread.
  virtual void post(std::function<void()> fn) = 0;
  // Any thread: the orderly exit. Raises RunEvent::ExitRequested, closes the
  // windows and ends the loop; run() then returns after RunEvent::Exit.
  virtual void request_exit() = 0;
  // Any thread, before the process is replaced or ended without the loop:
  // what was emitted reaches the pages (briefly), then the windows, views
  // and engine close. No run event is raised.
  virtual void drain_and_close() = 0;
};

// The window and web-view operations `window_call` answers for pages.
const std::vector<std::string>& window_operation_names();

// The system's web-view shell (GTK + WebKitGTK on Linux). Fails with
// "cannot open display" when there is nothing to show windows on.
Result<std::unique_ptr<WebShell>> create_web_shell(ShellSettings settings);

}  // namespace lumo::platform
