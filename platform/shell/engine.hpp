#pragma once
// What the shell core needs of a web engine. A WebKitGTK adapter
// (platform/linux) and a WebView2 adapter (platform/windows) provide it, and
// tests drive the core through a scripted one. Adapters translate and decide
// nothing: every answer, check and limit is the core's. Everything here is
// called, and calls back, on the UI thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::platform {

// What the core decided about a request from its head alone (method,
// address, headers), before any of its body was read. The engine hands it
// back with the request; dropping it (a request that never reaches the core)
// gives back whatever the core set aside for it.
class RequestTicket {
 public:
  virtual ~RequestTicket() = default;
};

struct ResourceRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was longer than the core's admission allows for this request
  // (or it allowed none): `body` is empty and the rest was never read.
  bool body_over = false;
  // The core's admission of this request, where the engine asked for one.
  std::shared_ptr<RequestTicket> ticket;
  // Header names compare without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

// The core's answer to a request's head: the most of its body the engine
// may read (0: none at all), and the ticket that goes with the request.
struct BodyAdmission {
  std::size_t limit = 0;
  std::shared_ptr<RequestTicket> ticket;
};

struct ResourceResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a deferred resource request, once, on the UI thread.
using Respond = std::function<void(ResourceResponse)>;

// The open end of a request's answer that keeps streaming: what is written
// reaches the document that made the request and no other. Destroying it
// ends the answer.
class StreamPipe {
 public:
  virtual ~StreamPipe() = default;
  // Queues `bytes` for the reader; false once the reader is gone.
  virtual bool write(std::string_view bytes) = 0;
};
// Answers a request with `head` and a body that stays open; `hung_up` runs
// (UI thread, at most once) when the reader goes. Empty where the engine
// cannot stream an answer.
using OpenStream = std::function<std::unique_ptr<StreamPipe>(ResourceResponse head, std::function<void()> hung_up)>;

struct SchemeRegistration {
  std::string scheme;
  bool treat_as_secure = true;
  bool has_authority = true;
  // Documents of these origins may request it ("*": any; the answer's
  // Access-Control-Allow-Origin still says who may read it).
  std::vector<std::string> allowed_origins;
};

struct EngineOptions {
  std::filesystem::path user_data_folder;
  std::vector<SchemeRegistration> schemes;
  // Requests from documents in no view of the core's (windows the engine
  // opened itself, where it does).
  std::function<void(ResourceRequest, Respond, OpenStream)> stray_request;
};

// A document slot of a view: kTopFrame is the top document, any other number
// one child frame as the engine numbers it (never reused within a view).
using FrameId = std::uint64_t;
inline constexpr FrameId kTopFrame = 0;
// One navigation as the engine numbers it, from its start to its end.
using NavigationId = std::uint64_t;

// A process of the engine's ended or stopped answering.
enum class ProcessFailure {
  Renderer,  // the top document's renderer exited
  RendererUnresponsive,  // the top document's renderer stopped answering
  FrameRenderer,  // a child frame's renderer exited
  Browser,  // the browser process exited: the view is gone
  Other,  // a helper process (GPU, utility): the engine recovers itself
};

// A key pressed inside a view, as the system names it (a virtual-key code
// on Windows), with the modifiers held.
struct KeyPress {
  unsigned key = 0;
  bool ctrl = false, shift = false, alt = false;
};

// The engine cannot say yet which frame a navigation is for; it asks again,
// with kTopFrame, once it knows the navigation is the top document's.
inline constexpr FrameId kFrameNotKnown = ~FrameId{0};

// A navigation the engine is about to start.
struct NavigationRequest {
  FrameId frame = kTopFrame;  // or kFrameNotKnown
  std::string uri;
  // The engine says the user's own input (a click, a key) caused it; a
  // script's timer, a redirect of its own or another frame's script did not.
  bool user_initiated = false;
  // The top document's address when it was asked, as the engine knows it
  // (empty where it cannot say).
  std::string top_address;
  // The address (or origin) of the document that started it, as the engine
  // sends it (the Referer); empty where it cannot say.
  std::string initiator;
};

// A document's request for a new window.
struct NewWindowRequest {
  std::string uri;
  bool user_initiated = false;  // as for NavigationRequest
  // The requesting document's address as the engine knows it; where the
  // engine cannot say which document asked, the top document's.
  std::string source;
};

// What a view tells the core. An engine that cannot report a kind of event
// leaves it unsaid.
struct ViewEvents {
  // Asked before a navigation starts (any cause: a link, a key, history, a
  // drop, a script, the shell's own navigate); false: the engine cancels it
  // and reports nothing more of it.
  std::function<bool(const NavigationRequest&)> navigation_allowed;
  // A navigation of `frame` starts. The document there stays until a new
  // one commits; the navigation may also end without one.
  std::function<void(FrameId frame, NavigationId navigation)> navigation_starting;
  // A new document is being committed in `frame` (an error page too).
  std::function<void(FrameId frame, NavigationId navigation)> document_committed;
  // The navigation ended: after its commit, or without one (cancelled,
  // replaced by another, turned into a download), the old document still there.
  std::function<void(FrameId frame, NavigationId navigation)> navigation_completed;
  // A child frame appeared; its messages and navigations name this id.
  std::function<void(FrameId frame)> frame_created;
  // The child frame is gone, with its document.
  std::function<void(FrameId frame)> frame_destroyed;
  // The document in `frame` posted `json`. `source` is that document's
  // address as the engine knows it; the message itself cannot choose it.
  std::function<void(FrameId frame, const std::string& source, const std::string& json)> web_message;
  // The longest web message the core reads; a longer one is dropped before
  // it is converted or copied.
  std::size_t max_message_bytes = 4096;
  // Asked with a request's head (no body yet) before anything of its body
  // is read: how much the engine may read, and the ticket it hands back in
  // `resource_requested`. A body longer than the limit is not read past it
  // (`body_over`). Engines read bodies without holding up the UI thread.
  std::function<BodyAdmission(const ResourceRequest& head)> admit_request;
  // A request to one of the registered schemes; answered through Respond,
  // or through `stream` where the engine can keep an answer open.
  std::function<void(ResourceRequest, Respond, OpenStream stream)> resource_requested;
  // A document asked for a new window (window.open, a middle-, Ctrl- or
  // Shift-click, target="_blank"). The engine opens none itself.
  std::function<void(const NewWindowRequest&)> new_window_requested;
  // One of the engine's processes failed.
  std::function<void(ProcessFailure)> process_failed;
  // The page's requests were stopped by a top-level navigation that then did
  // not happen (WebKitGTK stops them when the navigation starts and only
  // later learns it is refused): the documents stay, but no streamed answer
  // reaches them any more.
  std::function<void()> requests_stopped;
  // A key went down inside the view, where the window's own loop does not
  // see it; true: it was taken (the page does not get it).
  std::function<bool(const KeyPress&)> key_pressed;
};

// The browser's own features a view offers its user.
struct BrowserFeatures {
  bool accelerator_keys = true;  // reload, find, print, zoom, back and the like by key
  bool zoom = true;  // Ctrl+wheel, pinch, Ctrl+plus/minus
  bool status_bar = true;  // the address bubble over links
  bool context_menus = true;  // the browser's own right-click menu
  bool devtools = true;  // open by key or menu (toggle_devtools opens them regardless)
};

struct ViewSettings {
  std::string document_script;  // runs at document creation, in every frame
  std::vector<std::string> request_filters;  // e.g. "lumo://*"
  std::uint8_t background[3] = {255, 255, 255};
  BrowserFeatures features;
};

// Where a view sits in its window, in the window's client pixels.
struct Bounds {
  long x = 0, y = 0, width = 0, height = 0;
};

class EngineView {
 public:
  virtual ~EngineView() = default;
  virtual void navigate(const std::string& url) = 0;
  // Posts `json` to the document in `frame`, and to no other. False when it
  // could not be sent (the frame is gone, the text is refused, the engine has
  // no messages); the engine also drops it if that frame's document changes
  // meanwhile.
  virtual bool post_web_message(FrameId frame, const std::string& json) = 0;
  virtual void set_bounds(const Bounds& client) = 0;
  // Opens (or closes) the developer tools, also where `features` turned them off.
  virtual void toggle_devtools() = 0;
  // Loads the current document again.
  virtual void reload() = 0;
  // Runs `script` in the top document in a script world of the shell's own
  // (the page's globals are not its globals; the document is shared), where
  // the engine has one; nothing where it has not.
  virtual void run_script(const std::string& /*script*/) {}
  // Moves the keyboard focus into the page.
  virtual void focus() = 0;
  // Closes the view; no event or completion of it arrives afterwards.
  virtual void close() = 0;
};

enum class EngineFailure { RuntimeMissing, Other };
struct EngineError {
  EngineFailure kind = EngineFailure::Other;
  std::string text;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Finds the runtime and begins creating the environment; an error here
  // means no view can ever be made.
  virtual std::optional<EngineError> start(const EngineOptions& options) = 0;
  // Creates a view filling the native window `window` (HWND, GtkWindow*);
  // `done` runs with the view, or with no view and the reason, now or later
  // from the loop.
  using ViewDone = std::function<void(std::unique_ptr<EngineView>, std::optional<EngineError>)>;
  virtual void create_view(void* window, const ViewSettings& settings, ViewEvents events, ViewDone done) = 0;
  // After every view is closed: waits until the engine's own processes have
  // ended, or `deadline` passes. False when some may still run.
  virtual bool wait_for_exit(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace lumo::platform
