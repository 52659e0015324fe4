/*
 * Runs two threads for one shell: the caller's runs the inner shell, and a second owns a window
 * whose messages can end that run. Every WebShell call is forwarded unchanged to the inner shell.
 * A close message becomes an exit request there; once the inner run returns, for whatever reason,
 * run() posts WM_QUIT to the window's thread and joins it before handing back the result.
 */
#include "doubles/windows/windowless_shell.hpp"

#include <windows.h>

#include <atomic>
#include <thread>

#include "doubles/headless_shell.hpp"
#include "platform/windows/base/thread_window.hpp"

namespace lumo::platform::windows {
namespace {

constexpr wchar_t kWindowClass[] = L"OrkanoLumoHeadless";

class WindowlessShell final : public WebShell {
 public:
  explicit WindowlessShell(ShellSettings settings) : inner_(std::move(settings)) {}

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override {
    // Starts before the inner run, because that call holds this thread until the program ends.
    std::thread closer([this] { close_window_loop(); });
    auto result = inner_.run(on_ready, on_event);
    // The thread publishes its id only once it has a message queue.
    DWORD id;
    while ((id = thread_id_.load()) == 0) ::Sleep(1);
    ::PostThreadMessageW(id, WM_QUIT, 0, 0);
    // The thread uses this object through the window's user data, so it must be gone before run()
    // returns. If no window was made it has already finished, the post reaches nobody and the join
    // returns at once.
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
  std::vector<std::string> window_labels() override { return inner_.window_labels(); }
  Result<void> bring_forward(const std::string& label, const std::string& startup_id) override {
    return inner_.bring_forward(label, startup_id);
  }
  void emit_to_document(std::uint64_t document, const std::string& event, std::string payload) override {
    inner_.emit_to_document(document, event, std::move(payload));
  }
  void post(std::function<void()> fn) override { inner_.post(std::move(fn)); }
  void request_exit() override { inner_.request_exit(); }
  void drain_and_close() override { inner_.drain_and_close(); }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WindowlessShell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_CLOSE:
      case WM_ENDSESSION:
        // WM_ENDSESSION with wp 0 means the session end was cancelled, so it requests nothing.
        // self is null for messages that arrive before the user data is set. This runs on the
        // window's thread, not the one inside run().
        if (self && (msg == WM_CLOSE || wp)) self->inner_.request_exit();
        return 0;
      default: return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void close_window_loop() {
    make_message_queue();
    // Published before the window is created, so run() gets an id even when creation fails;
    // otherwise it would wait forever.
    thread_id_.store(::GetCurrentThreadId());
    HWND hwnd = create_thread_window(kWindowClass, L"Orkano Lumo", WS_OVERLAPPED, nullptr, window_proc, this);
    if (!hwnd) return;  // no window system: the program still runs, it just cannot be asked to end
    run_thread_window(hwnd);
  }

  HeadlessShell inner_;
  // 0 means not ready yet; Windows gives no thread that id.
  std::atomic<DWORD> thread_id_{0};
};

}  // namespace

std::unique_ptr<WebShell> make_windowless_shell(ShellSettings settings) {
  return std::make_unique<WindowlessShell>(std::move(settings));
}

}  // namespace lumo::platform::windows
