// One running copy per user session on Windows: a named mutex in the
// session's namespace ("Local\"), keyed by the identifier and the user's SID,
// which the system closes when the process dies; and a message-only window
// titled with the same key, on a thread of its own, that takes the "show
// yourself" message of a second launch and answers it.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/single_instance.hpp"
#include "platform/base/single_instance_registry.hpp"
#include "platform/windows/base/foreground.hpp"
#include "platform/windows/base/thread_window.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"OrkanoLumoInstance";
constexpr UINT kShowMessage = WM_APP + 0x15;
constexpr LRESULT kAnswer = 0x4C756D6F;  // "Lumo": the window really is ours
constexpr UINT kAnswerWaitMs = 2000;

// The user's SID as text ("S-1-5-21-…"); the account name if that fails.
std::wstring user_key() {
  std::wstring key;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        key = text;
        ::LocalFree(text);
      }
    }
    ::CloseHandle(token);
  }
  if (key.empty()) {
    wchar_t name[257];
    DWORD length = 257;
    if (::GetUserNameW(name, &length)) key.assign(name);
  }
  for (auto& c : key)
    if (c == L'\\') c = L'_';  // only the namespace prefix may hold a backslash
  return key;
}

class WindowsInstanceLock final : public InstanceLock {
 public:
  WindowsInstanceLock(HANDLE mutex, std::wstring key) : mutex_(mutex), key_(std::move(key)) {
    auto ready = std::make_shared<std::promise<void>>();
    auto made = ready->get_future();
    thread_ = std::thread([this, ready] { window_loop(*ready); });
    made.wait();  // from here on a second launch can reach us
    detail::register_instance_lock(this);
  }

  ~WindowsInstanceLock() override {
    detail::unregister_instance_lock(this);
    release();
  }

  void serve(std::function<void(const std::string&)> on_show) override {
    bool pending = false;
    {
      std::lock_guard guard(mutex_fn_);
      on_show_ = std::move(on_show);
      pending = pending_;
      pending_ = false;
    }
    if (pending) call();
  }

  void release() override {
    std::lock_guard once(release_mutex_);
    if (released_) return;
    released_ = true;
    // First the window (no more answers), then the mutex.
    if (thread_.joinable()) {
      if (const DWORD id = thread_id_.load()) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
      thread_.join();
    }
    if (mutex_) ::CloseHandle(mutex_);
    mutex_ = nullptr;
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kShowMessage) {
      auto* self = reinterpret_cast<WindowsInstanceLock*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (!self) return 0;
      self->on_request();
      return kAnswer;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  void window_loop(std::promise<void>& ready) {
    windows::make_message_queue();  // for WM_QUIT
    thread_id_.store(::GetCurrentThreadId());
    HWND hwnd = windows::create_thread_window(kWindowClass, key_.c_str(), 0, HWND_MESSAGE, window_proc, this);
    // A copy started elevated (by an installer) still hears an ordinary launch.
    if (hwnd) ::ChangeWindowMessageFilterEx(hwnd, kShowMessage, MSGFLT_ALLOW, nullptr);
    ready.set_value();
    if (!hwnd) return;  // no window system: the lock still holds, nobody can be shown
    windows::run_thread_window(hwnd);
  }

  void on_request() {
    {
      std::lock_guard guard(mutex_fn_);
      if (!on_show_) {
        pending_ = true;
        return;
      }
    }
    call();
  }

  void call() {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard guard(mutex_fn_);
      fn = on_show_;
    }
    if (fn) fn(std::string());
  }

  HANDLE mutex_;
  std::wstring key_;
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
  std::mutex mutex_fn_;
  std::function<void(const std::string&)> on_show_;
  bool pending_ = false;
  std::mutex release_mutex_;
  bool released_ = false;
};

// Hands "show yourself" to the copy whose window carries `key`, letting it
// take the foreground; true when it answered as ours.
bool forward_show(const std::wstring& key) {
  HWND hwnd = ::FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, key.c_str());
  if (!hwnd) return false;
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid) ::AllowSetForegroundWindow(pid);
  DWORD_PTR answer = 0;
  if (!::SendMessageTimeoutW(hwnd, kShowMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerWaitMs, &answer))
    return false;
  return static_cast<LRESULT>(answer) == kAnswer;
}

}  // namespace

namespace windows {

bool bring_window_forward(HWND window) {
  if (!window) return false;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  else if (!::IsWindowVisible(window)) ::ShowWindow(window, SW_SHOW);
  ::BringWindowToTop(window);
  if (::SetForegroundWindow(window)) return true;
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  ::FlashWindowEx(&flash);
  return false;
}

}  // namespace windows

namespace detail {
namespace {

class WindowsInstanceSite final : public InstanceSite {
 public:
  explicit WindowsInstanceSite(std::wstring key) : key_(std::move(key)), name_(L"Local\\" + key_) {}

  Take take(std::unique_ptr<InstanceLock>& lock) override {
    ::SetLastError(ERROR_SUCCESS);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name_.c_str());
    const DWORD error = ::GetLastError();
    if (mutex && error != ERROR_ALREADY_EXISTS) {
      lock = std::make_unique<WindowsInstanceLock>(mutex, key_);
      return Take::Taken;
    }
    if (mutex) {
      ::CloseHandle(mutex);
      return Take::Held;
    }
    // Access denied: it exists, made by a copy of ours that runs elevated.
    return error == ERROR_ACCESS_DENIED ? Take::Held : Take::Unavailable;
  }

  bool forward_show() override { return platform::forward_show(key_); }

 private:
  std::wstring key_, name_;
};

}  // namespace

std::unique_ptr<InstanceSite> instance_site(const std::string& identifier) {
  return std::make_unique<WindowsInstanceSite>(windows::to_wide(identifier) + L"-" + user_key());
}

}  // namespace detail
}  // namespace lumo::platform
