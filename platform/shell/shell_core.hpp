#pragma once
// The web-view shell's decisions, once for every platform: the run sequence
// and exit paths, the windows and their views, navigation, and recovery
// (shell_core.cpp); the engine's reports of a view (view_events.cpp); the
// page bridge and assets (page_requests.cpp); events to pages
// (shell_events.cpp, over event_delivery.hpp); the window operations
// (window_operations.hpp). Below it, a Host (the system's loop and
// windows) and an Engine (the web views); neither decides anything.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/log.hpp"
#include "platform/shell/call_body.hpp"

#include "platform/shell/engine.hpp"
#include "platform/shell/event_channel.hpp"
#include "platform/shell/event_delivery.hpp"
#include "platform/shell/failure_policy.hpp"
#include "platform/shell/host.hpp"
#include "platform/shell/web_shell.hpp"

namespace lumo::platform {

// The user's input that lets a page open something outside the window or
// pop a menu up: this recent, and used once.
inline constexpr std::chrono::milliseconds kInputFreshness{1000};
// At most one address handed to the system's handler in this time, whatever
// asks (new windows, links away from the app).
inline constexpr std::chrono::milliseconds kOpenSpacing{1000};

// The schemes of the shell's own pages and of the page bridge.
inline constexpr char kAssetScheme[] = "lumo";
inline constexpr char kIpcScheme[] = "lumo-ipc";
// The bridge's own messages are small; anything larger is not read.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// What the platform's shell gives the core beside its host and engine: where
// to tell the user of a failure, how to open an address outside, and the
// timings tests shorten.
struct ShellCoreOptions {
  // The engine could not be set up (before run() returns its error): the
  // place to tell a user who sees no terminal.
  std::function<void(const EngineError&)> setup_failed;
  // Hands an address to the system's handler (a browser, a mail program);
  // `platform::open_address` when empty.
  std::function<Result<void>(const std::string&)> open_address;
  // How recent the user's input must be to count, and how far apart
  // addresses are opened (tests shorten them).
  std::chrono::milliseconds input_freshness = kInputFreshness;
  std::chrono::milliseconds open_spacing = kOpenSpacing;
};

// The options the core gives its engine for these settings.
EngineOptions engine_options(const ShellSettings& settings);

// What the browser offers the user of its own in a build: everything while
// developing; in release builds no browser keys, zoom, status bubble, browser
// menus or developer tools (the granted webview.toggle_devtools still opens them).
BrowserFeatures browser_features(bool release_build);
#ifdef NDEBUG
inline constexpr bool kReleaseBuild = true;
#else
inline constexpr bool kReleaseBuild = false;
#endif

// A page's calls (its view and origin: all that is known of a caller before
// its body is read) waiting for their answers: beyond, 429. Of them, one at
// a time may carry a large body (an image's bytes), and two in the shell.
inline constexpr std::size_t kMaxCallsInFlight = 32;
inline constexpr std::size_t kMaxLargeCallsInFlight = 1;
inline constexpr std::size_t kMaxLargeCallsInFlightPerShell = 2;

// How long restart and relaunch wait for the engine's processes to end
// before the next copy starts on the same profile.
inline constexpr std::chrono::milliseconds kEngineExitWait{3000};

class ShellCore final : public WebShell {
 public:
  ShellCore(ShellSettings settings, std::unique_ptr<Host> host, std::unique_ptr<Engine> engine,
            ShellCoreOptions options = {});
  ~ShellCore() override;

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override;
  bool has_window(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  void emit(const std::string& event, std::string payload_json) override;
  void emit_to(const std::string& label, const std::string& event, std::string payload_json) override;
  Result<void> emit_from_page(const std::string& event, std::string payload_json,
                              const std::optional<std::string>& target) override;
  Result<void> subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                         const std::string& event, std::uint64_t handler) override;
  Result<void> unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                           const std::string& event, std::uint64_t handler) override;
  Result<nlohmann::json> window_call(const std::string& label, const std::string& operation,
                                     const nlohmann::json& args) override;
  std::vector<std::string> window_labels() override;
  Result<void> bring_forward(const std::string& label, const std::string& startup_id) override;
  void emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) override;
  void* native_window(const std::string& label) override;
  bool take_user_input(const std::string& label) override;
  void post(std::function<void()> fn) override;
  void request_exit() override;
  void drain_and_close() override;

  // This run's key, as the injected bridge carries it.
  const std::string& key() const { return key_; }
  Engine& engine() { return *engine_; }
  // UI thread: what the event channel holds (documents, their listeners, and
  // the transports kept for them), so a test can see nothing is left behind.
  struct ChannelStats {
    std::size_t documents, listeners, transports;
    bool operator==(const ChannelStats&) const = default;
  };
  ChannelStats channel_stats() const { return {channel_.documents(), channel_.listeners(), delivery_.transports()}; }

 private:
  struct Frame {
    // Navigations started and not yet committed or ended. While the frame
    // (or the top page) has one, its documents are sent nothing: what is
    // posted then could reach the document that replaces them.
    std::set<NavigationId> navigating;
  };
  struct Window {
    std::string label;
    WindowSettings settings;
    std::uint64_t id = 0;
    std::unique_ptr<HostWindow> host;
    std::unique_ptr<EngineView> view;
    std::string pending_url;  // navigations asked for before the view exists
    std::map<FrameId, Frame> frames{{kTopFrame, {}}};
    bool view_done = false;
    std::string address;  // the top document's, as last committed
    std::string requested;  // the shell's own last load
    std::string allowed;  // the top navigation just allowed, until it starts
    std::map<NavigationId, std::string> top_navigations;  // started, not yet committed or ended
    std::deque<std::string> own_navigations;  // the shell's own, to the splash, not yet started
    bool handed_over = false;  // the top document has left the splash
    bool recreating = false;  // the view is being made again after the engine lost it
    FailurePolicy failures;  // its engine processes' failures
    std::uint64_t inputs = 0, inputs_used = 0;  // the user's input events seen, the last one used
    std::chrono::steady_clock::time_point last_input{};
  };
  // Runs `fn`; nothing it throws goes further (a call's, a task's, an engine's).
  template <class F>
  void guarded(const char* where, F&& fn) noexcept;

  // view_events.cpp
  ViewEvents view_events(std::uint64_t id);

  // shell_core.cpp
  Result<void> create_window(const WindowSettings& settings);
  ViewSettings view_settings(const WindowSettings& settings) const;
  void load(Window& w, const std::string& url);
  bool allow_navigation(std::uint64_t id, const NavigationRequest& request);
  void open_new_window(std::uint64_t id, const NewWindowRequest& request);
  // The page at `address` is one of the window's own (the shell's, the backend's).
  bool granted(const Window& w, const std::string& address) const;
  static std::string top_address(const Window& w);
  // Uses the window's latest input when it is recent and unused.
  bool take_input(Window& w);
  // Hands `uri` to the system's handler when the user asked for it from one
  // of the window's own pages, once per input and at most once a kOpenSpacing.
  // `what` starts the line written when it is not opened.
  void open_outside(Window& w, const std::string& uri, bool user_initiated, const std::string& source,
                    const char* what);
  // A refusal's line on standard error, a few a second at most.
  void log_refusal(const std::string& line);
  void on_process_failed(std::uint64_t id, ProcessFailure kind);
  void recreate_view(std::uint64_t id);
  // The engine is lost after the start: the user is told, the exit request
  // raised (so what the program started ends), and run() returns the error.
  void fail_run(const EngineError& error);
  void view_ready(std::uint64_t id, std::unique_ptr<EngineView> view, const std::optional<EngineError>& error);
  Window* find(const std::string& label);
  Window* find(std::uint64_t id);
  Frame* find_frame(std::uint64_t view, FrameId frame);
  std::string label_of(std::uint64_t id) const;
  void on_close(std::uint64_t id);
  void forget_window(std::uint64_t id);
  void begin_exit();
  void close_all_quietly();
  void wait_for_engine();

  // page_requests.cpp
  // A request from the engine: whatever its serving lets out refuses it.
  void serve_guarded(std::uint64_t view, ResourceRequest request, Respond respond, const OpenStream& stream);
  void serve_request(std::uint64_t view, ResourceRequest request, Respond respond, const OpenStream& stream);
  struct Admission;
  std::shared_ptr<Admission> admit(std::uint64_t view, const ResourceRequest& head);
  BodyAdmission admit_request(std::uint64_t view, const ResourceRequest& head);
  void serve_ipc(std::uint64_t view, ResourceRequest& request, Respond respond, const OpenStream& stream);
  void dispatch(std::uint64_t view, Admission& admission, CallBody body, Respond respond);
  void run_off_ui(std::function<void()> job);
  void stop_worker();
  void on_web_message(std::uint64_t view, FrameId frame, const std::string& source, const std::string& json);
  void open_message_channel(Window& w, FrameId frame, const std::string& origin, const std::string& request);
  void open_stream_channel(std::uint64_t view, const std::string& origin, const OpenStream& stream,
                           const Respond& respond);

  // shell_events.cpp
  DeliveryLinks delivery_links();
  // True while the frame, or the top page above it, is between documents.
  static bool held(const Window& w, FrameId frame);
  // The engine stopped the page's requests and kept its documents: their
  // streamed channels are dead and are closed, and the bridges open new ones.
  void streams_lost(std::uint64_t view);

  ShellSettings settings_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<Engine> engine_;
  ShellCoreOptions options_;
  std::string key_;
  std::function<void(RunEvent)> on_event_;

  EventChannel channel_;
  EventDelivery delivery_;

  // Calls in flight by view and origin, and in the whole shell (UI thread;
  // the counts themselves are released from any thread).
  struct InFlight {
    std::atomic<std::size_t> calls{0}, large{0};
  };
  struct Slot;
  std::map<std::pair<std::uint64_t, std::string>, std::shared_ptr<InFlight>> in_flight_;
  std::shared_ptr<InFlight> shell_in_flight_;
  // Lines about keyless calls: a few a minute.
  LineLimiter dropped_lines_;
  // The thread that parses large bodies.
  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::deque<std::function<void()>> worker_jobs_;
  bool worker_stopping_ = false;
  std::thread worker_;

  std::vector<std::unique_ptr<Window>> windows_;  // UI thread only
  std::uint64_t next_view_id_ = 1;
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
  bool quit_requested_ = false;
  bool cleaned_ = false;
  std::optional<EngineError> view_error_;
  std::optional<EngineError> run_error_;
  std::chrono::steady_clock::time_point last_open_{};
  std::chrono::steady_clock::time_point refusal_second_{};
  int refusals_this_second_ = 0;
};

template <class F>
void ShellCore::guarded(const char* where, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      platform::log_note(std::string(where) + " failed: " + e.what());
    } catch (...) {}
  } catch (...) {
    try {
      platform::log_note(std::string(where) + " failed");
    } catch (...) {}
  }
}

}  // namespace lumo::platform
