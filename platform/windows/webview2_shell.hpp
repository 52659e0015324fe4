#pragma once
// The Windows shell: Win32 windows and message loop, with a web engine in
// each window. Everything that decides (the page bridge's attribution and
// key check, its answers, the event batches, listeners, assets, run events,
// window sizes) is here; the engine only carries requests, scripts and
// navigations (webview2_engine.cpp for WebView2).
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/event_channel.hpp"
#include "platform/web_shell.hpp"
#include "platform/windows/engine.hpp"

namespace lumo::platform::windows {

inline constexpr char kRuntimeMissingTitle[] = "Error";
inline constexpr char kRuntimeMissingText[] =
    "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from "
    "<A HREF=\"https://developer.microsoft.com/en-us/microsoft-edge/webview2/\">"
    "https://developer.microsoft.com/en-us/microsoft-edge/webview2/</A>\n\n"
    "You may have it installed on another user account, but it is not available for this one.";
inline constexpr char kBrowserArguments[] = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

struct ShellHooks {
  // Shows the runtime-missing dialog (title, text) and returns when it is closed.
  std::function<void(const std::string&, const std::string&)> runtime_missing;
};

// The runtime-missing task dialog: links open in the default browser.
void show_runtime_missing_dialog(const std::string& title, const std::string& text);

// The options the shell gives its engine for these settings.
EngineOptions engine_options(const ShellSettings& settings);

class Webview2Shell final : public WebShell {
 public:
  Webview2Shell(ShellSettings settings, std::unique_ptr<Engine> engine, ShellHooks hooks);
  ~Webview2Shell() override;

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override;
  bool has_window(const std::string& label) override;
  Result<void> navigate(const std::string& label, const std::string& url) override;
  void emit(const std::string& event, std::string payload_json) override;
  void emit_to(const std::string& label, const std::string& event, std::string payload_json) override;
  Result<void> subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                         const std::string& event, std::uint64_t handler) override;
  Result<void> unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                           const std::string& event, std::uint64_t handler) override;
  Result<nlohmann::json> window_call(const std::string& label, const std::string& operation,
                                     const nlohmann::json& args) override;
  void emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) override;
  void* native_window(const std::string& label) override;
  void post(std::function<void()> fn) override;
  void request_exit() override;
  void exit_cleanup() override;

  // UI thread: the top-level window of `label`, or null.
  HWND window_handle(const std::string& label) const;
  // This run's key, as the injected bridge carries it.
  const std::string& key() const { return key_; }
  // UI thread: what the event channel holds (documents, their listeners, and
  // the transports kept for them), so a test can see nothing is left behind.
  struct ChannelStats {
    std::size_t documents, listeners, transports;
    bool operator==(const ChannelStats&) const = default;
  };
  ChannelStats channel_stats() const { return {channel_.documents(), channel_.listeners(), transports_.size()}; }

 private:
  struct Frame {
    std::set<std::uint64_t> documents;  // the channels its current document opened
    // Navigations started and not yet committed or ended. While the frame
    // (or the top page) has one, its documents are sent nothing: what is
    // posted then could reach the document that replaces them.
    std::set<NavigationId> navigating;
  };
  struct Window {
    std::string label;
    WindowSettings settings;
    HWND hwnd = nullptr;
    std::uint64_t id = 0;
    std::unique_ptr<EngineView> view;
    std::string pending_url;  // navigations asked for before the view exists
    // The frames the engine reported (kTopFrame always).
    std::map<FrameId, Frame> frames{{kTopFrame, {}}};
    bool view_done = false;
  };
  // A document's channel transport: its frame's message pipe, and the batches
  // waiting for it. One batch is in flight until the page acknowledges it.
  struct Transport {
    std::uint64_t view = 0;
    FrameId frame = kTopFrame;
    std::deque<std::string> outbox;  // messages not yet posted
    std::size_t outbox_bytes = 0;
    std::uint64_t sent = 0, acked = 0;
  };

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  Result<void> create_window(const WindowSettings& settings);
  void view_ready(std::uint64_t id, std::unique_ptr<EngineView> view, const std::optional<EngineError>& error);
  Window* find(const std::string& label);
  Window* find(HWND hwnd);
  Window* find(std::uint64_t id);
  Frame* find_frame(std::uint64_t view, FrameId frame);
  std::string label_of(std::uint64_t id) const;
  void on_close(HWND hwnd);
  void forget_window(HWND hwnd);
  void begin_exit();
  void close_all_quietly();
  void run_posted();
  void schedule_flush();
  void flush();
  void serve_request(std::uint64_t view, ResourceRequest request, Respond respond);
  void serve_ipc(std::uint64_t view, const ResourceRequest& request, Respond respond);
  void on_web_message(std::uint64_t view, FrameId frame, const std::string& source, const std::string& json);
  void open_channel(Window& w, FrameId frame, const std::string& origin, const std::string& request);
  void acknowledge(std::uint64_t view, FrameId frame, std::uint64_t document, std::uint64_t count);
  // Posts the document's next batch unless one is still unacknowledged.
  void send_next(std::uint64_t document);
  // The documents of one frame go (a new one commits, or it is removed).
  void close_frame(std::uint64_t view, FrameId frame);
  // True while the frame, or the top page above it, is between documents.
  static bool held(const Window& w, FrameId frame);
  // One document's channel and listeners go.
  void close_document(std::uint64_t document);
  // Every document of the view goes (a new top document, or the view closed).
  void close_documents(std::uint64_t view);
  void count_outstanding();
  bool on_ui_thread() const;

  ShellSettings settings_;
  std::unique_ptr<Engine> engine_;
  ShellHooks hooks_;
  std::string key_;
  DWORD ui_thread_ = 0;
  HWND message_window_ = nullptr;
  std::function<void(RunEvent)> on_event_;

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;

  EventChannel channel_;
  std::map<std::uint64_t, Transport> transports_;  // channel handle -> its transport
  bool flush_timer_ = false;
  // Batches queued or unacknowledged over all documents; read by exit_cleanup from any thread.
  std::atomic<std::size_t> outstanding_{0};
  ULONGLONG last_delivered_ = 0;  // GetTickCount64
  std::size_t last_batch_ = 0;
  std::atomic<bool> exiting_{false};

  std::vector<std::unique_ptr<Window>> windows_;  // UI thread only
  std::uint64_t next_view_id_ = 1;
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
  bool quit_requested_ = false;
  bool cleaned_ = false;
  std::optional<EngineError> view_error_;
};

}  // namespace lumo::platform::windows
