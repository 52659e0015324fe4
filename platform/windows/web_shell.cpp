// The Windows web-view shell: the shell core over Win32 windows and loop
// (win32_host.cpp) and WebView2 (webview2_engine.cpp). Test builds can choose
// another at run time.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/headless_shell.hpp"
#include "platform/system.hpp"
#include "platform/web_shell.hpp"
#include "platform/shell/shell_core.hpp"
#include "platform/windows/setup_failure.hpp"
#include "platform/windows/test_engine.hpp"
#include "platform/windows/thread_window.hpp"
#include "platform/windows/webview2_engine.hpp"
#include "platform/windows/win32_host.hpp"
#include "platform/windows/wide.hpp"

namespace lumo::platform {
namespace {

#ifdef LUMO_TEST_BUILD

constexpr wchar_t kWindowClass[] = L"OrkanoLumoHeadless";

// Wraps a HeadlessShell and adds one hidden top-level window on a thread of its own, so the
// process can still be asked to end by WM_CLOSE or by the end of the session. Calls of the
// WebShell interface go straight to inner_; run() alone adds work around it.
class WindowlessShell final : public WebShell {
 public:
  explicit WindowlessShell(ShellSettings settings) : inner_(std::move(settings)) {}

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override {
    // Started before inner_.run, so a close request can arrive while that call is running. The
    // thread uses this object, so it has to be joined before run() returns.
    std::thread closer([this] { close_window_loop(); });
    auto result = inner_.run(on_ready, on_event);
    // The thread publishes its id only once it has a message queue.
    DWORD id;
    while ((id = thread_id_.load()) == 0) ::Sleep(1);
    ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    // WM_QUIT goes to the thread and not to a window, so it also ends a loop that has just begun.
    // If no window could be made, the thread leaves by itself and the join returns at once.
    closer.join();
    return result;
  }
  bool has_window(const std::string& label) override { return inner_.has_window(label); }
  Result<void> navigate(const std::string& label, const std::string& url) override {
    return inner_.navigate(label, url);
  }
  void emit(const std::string& event, std::string payload) override { inner_.emit(event, std::move(payload)); }
  void emit_to(const std::string& label, const std::string& event, std::string payload) override {
    inner_.emit_to(label, event, std::move(payload));
  }
  Result<void> subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                         const std::string& event, std::uint64_t handler) override {
    return inner_.subscribe(view, origin, channel, event, handler);
  }
  Result<void> unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                           const std::string& event, std::uint64_t handler) override {
    return inner_.unsubscribe(view, origin, channel, event, handler);
  }
  Result<nlohmann::json> window_call(const std::string& label, const std::string& operation,
                                     const nlohmann::json& args) override {
    return inner_.window_call(label, operation, args);
  }
  void emit_to_document(std::uint64_t document, const std::string& event, std::string payload) override {
    inner_.emit_to_document(document, event, std::move(payload));
  }
  void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
  void request_exit() override { inner_.request_exit(); }
  void exit_cleanup() override { inner_.exit_cleanup(); }

 private:
  // Runs on the closer thread, so request_exit is called from there and not from the thread inside
  // run(). WM_CLOSE is answered without DefWindowProcW, which would destroy the window; it stays
  // until the loop ends. WM_ENDSESSION with a zero wp means the session goes on after all, and
  // nothing is asked.
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowlessShell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_CLOSE:
      case WM_ENDSESSION:
        if (self && (msg == WM_CLOSE || wp)) self->inner_.request_exit();
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void close_window_loop() {
    windows::make_message_queue();
    // Stored before the window is created: the early return below would otherwise leave run()
    // waiting for an id that stays zero.
    thread_id_.store(::GetCurrentThreadId());
    HWND hwnd = windows::create_thread_window(kWindowClass, L"Orkano Lumo", WS_OVERLAPPED, nullptr, window_proc, this);
    if (!hwnd) return;  // no window system: the program still runs, it just cannot be asked to end
    windows::run_thread_window(hwnd);
  }

  HeadlessShell inner_;
  // Zero stands for "not published yet"; Windows gives no thread that id.
  std::atomic<DWORD> thread_id_{0};
};

// The runtime-missing dialog written to a file instead of waiting for a click.
void record_dialog(const std::string& file, const std::string& title, const std::string& text) {
  // Opening with "wb" empties the file, so a second dialog replaces the first record, and binary
  // mode keeps the line break a single byte. A file that cannot be opened is passed over without a
  // report.
  FILE* f = _wfopen(windows::to_wide(file).c_str(), L"wb");
  if (!f) return;
  const std::string record = title + "\n" + text;
  std::fwrite(record.data(), 1, record.size(), f);
  std::fclose(f);
}
#endif

}  // namespace

Result<std::unique_ptr<WebShell>> create_web_shell(ShellSettings settings) {
  windows::SetupDialogs dialogs;
#ifdef LUMO_TEST_BUILD
  // Test builds choose their shell at run time: "headless" (no window, no
  // engine) or "window" (real windows, views that show nothing); WebView2
  // otherwise.
  const std::string choice = env_var("LUMO_TEST_SHELL").value_or("");
  // The settings are moved from only in branches that return, so the code further down still finds
  // them whole.
  if (choice == "headless") return std::unique_ptr<WebShell>(std::make_unique<WindowlessShell>(std::move(settings)));
  if (const auto file = env_var("LUMO_TEST_DIALOG_FILE"); file && !file->empty()) {
    dialogs.runtime_missing = dialogs.error = [file = *file](const std::string& title, const std::string& text) {
      record_dialog(file, title, text);
    };
  }
#endif
  shell::CoreHooks hooks;
  // The hook takes a copy of dialogs, so replacements for the dialogs have to be in place before
  // this line; a later change would not reach it.
  hooks.setup_failed = [dialogs](const shell::EngineError& error) { windows::tell_setup_failure(error, dialogs); };
#ifdef LUMO_TEST_BUILD
  if (choice == "window") {
    auto engine = std::make_unique<windows::BlankEngine>();
    // The shell takes ownership of the engine, but bind() needs the finished shell. The plain
    // pointer bridges that gap and is good for as long as the shell lives.
    auto* blank = engine.get();
    auto shell = std::make_unique<shell::ShellCore>(std::move(settings), windows::make_win32_host(), std::move(engine),
                                                    std::move(hooks));
    blank->bind(shell.get());
    return std::unique_ptr<WebShell>(std::move(shell));
  }
#endif
  return std::unique_ptr<WebShell>(std::make_unique<shell::ShellCore>(
      std::move(settings), windows::make_win32_host(), windows::make_webview2_engine(), std::move(hooks)));
}

}  // namespace lumo::platform
