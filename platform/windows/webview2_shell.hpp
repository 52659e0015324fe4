#pragma once
// The Windows shell: Win32 windows and message loop, with a web engine in
// each window. Everything that decides (the page bridge's attribution and
// key check, its answers, the event batches, listeners, assets, run events,
// window sizes) is here; the engine only carries requests, scripts and
// navigations (webview2_engine.cpp for WebView2).
#include <atomic>
#include <deque>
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
  void subscribe(std::uint64_t view, const std::string& origin, const std::string& event,
                 std::uint64_t handler) override;
  void unsubscribe(std::uint64_t view, const std::string& event, std::uint64_t handler) override;
  Result<nlohmann::json> window_call(const std::string& label, const std::string& operation,
                                     const nlohmann::json& args) override;
  void post(std::function<void()> fn) override;
  void request_exit() override;
  void exit_cleanup() override;

  // UI thread: the top-level window of `label`, or null.
  HWND window_handle(const std::string& label) const;
  // This run's key, as the injected bridge carries it.
  const std::string& key() const { return key_; }

 private:
  struct Window {
    std::string label;
    WindowSettings settings;
    HWND hwnd = nullptr;
    std::uint64_t id = 0;
    std::unique_ptr<EngineView> view;
    std::string pending_url;  // navigations asked for before the view exists
    bool view_done = false;
  };

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  Result<void> create_window(const WindowSettings& settings);
  void view_ready(std::uint64_t id, std::unique_ptr<EngineView> view, const std::optional<EngineError>& error);
  Window* find(const std::string& label);
  Window* find(HWND hwnd);
  Window* find(std::uint64_t id);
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
  bool flush_timer_ = false;
  std::atomic<int> in_flight_{0};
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
