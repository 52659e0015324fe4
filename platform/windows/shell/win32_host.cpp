#include "platform/windows/shell/win32_host.hpp"

#include <windows.h>
#include <dwmapi.h>
#include <shellscalingapi.h>

#include <optional>
#include <utility>

#include "platform/base/os_error.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/foreground.hpp"
#include "platform/windows/base/icon_sides.hpp"
#include "platform/windows/base/loop_queue.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/windows/base/win32_accelerators.hpp"
#include "platform/windows/shell/user_input.hpp"

namespace lumo::platform::windows {
namespace {

constexpr wchar_t kWindowClass[] = L"OrkanoLumoWindow";
constexpr wchar_t kMessageClass[] = L"OrkanoLumoMessages";
constexpr UINT_PTR kFlushTimer = 1;

UINT dpi_of(HWND hwnd) {
  const UINT dpi = hwnd ? ::GetDpiForWindow(hwnd) : ::GetDpiForSystem();
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

DWORD window_style(const WindowSettings& w) {
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!w.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

// The outer size for a client area of `width` x `height` logical pixels.
SIZE outer_for(int width, int height, DWORD style, UINT dpi) {
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(&r, style, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

Bounds client_of(HWND hwnd) {
  RECT r{};
  ::GetClientRect(hwnd, &r);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

bool dark_theme_now() {
  DWORD light = 1, bytes = sizeof light;
  ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &bytes);
  return !light;
}

// The title bar follows the system's app theme (a dark app under a white
// title bar looks broken). The attribute is 20 from Windows 10 20H1 on.
void apply_title_bar_theme(HWND hwnd) {
  constexpr DWORD kImmersiveDarkMode = 20;
  const BOOL dark = dark_theme_now() ? TRUE : FALSE;
  ::DwmSetWindowAttribute(hwnd, kImmersiveDarkMode, &dark, sizeof dark);
}

std::optional<Monitor> monitor_of(HMONITOR m) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!m || !::GetMonitorInfoW(m, &info)) return std::nullopt;
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI, dpi_y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(::GetDpiForMonitor(m, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = USER_DEFAULT_SCREEN_DPI;
  const RECT& r = info.rcMonitor;
  return Monitor{from_wide(info.szDevice),
                 {r.left, r.top},
                 {r.right - r.left, r.bottom - r.top},
                 static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI};
}

class Win32Window final : public platform::HostWindow {
 public:
  Win32Window(const WindowSettings& settings, WindowEvents events) : settings_(settings), events_(std::move(events)) {}
  ~Win32Window() override {
    if (hwnd_) {
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      ::DestroyWindow(hwnd_);
    }
    for (HICON icon : icons_)
      if (icon) ::DestroyIcon(icon);
  }

  Result<void> create() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // The class brush paints the window's colour before anything else can
    // (the first window's; each window also paints its own on erase).
    const auto& first_bg = settings_.background;
    static const bool registered = [instance, &first_bg] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.style = CS_HREDRAW | CS_VREDRAW;
      wc.lpfnWndProc = &Win32Window::window_proc;
      wc.hInstance = instance;
      wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(32512));
      wc.hbrBackground = ::CreateSolidBrush(RGB(first_bg[0], first_bg[1], first_bg[2]));
      wc.lpszClassName = kWindowClass;
      return ::RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return fail("window: cannot register the window class: " + os_error_text(::GetLastError()));
    const WindowSettings& w = settings_;
    const DWORD style = window_style(w);
    const SIZE size = outer_for(w.width, w.height, style, dpi_of(nullptr));
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
    if (w.centered) {
      RECT work{};
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      x = work.left + (work.right - work.left - size.cx) / 2;
      y = work.top + (work.bottom - work.top - size.cy) / 2;
    }
    const HWND hwnd = ::CreateWindowExW(0, kWindowClass, to_wide(w.title).c_str(), style, x, y, size.cx, size.cy,
                                        nullptr, nullptr, instance, this);
    if (!hwnd) return fail("window: cannot create window " + w.label + ": " + os_error_text(::GetLastError()));
    hwnd_ = hwnd;
    apply_title_bar_theme(hwnd);
    set_icons(dpi_of(hwnd));
    // The system placed the window at the system's DPI; on another monitor the
    // client area must still be the logical size.
    if (const UINT dpi = dpi_of(hwnd); dpi != dpi_of(nullptr)) {
      const SIZE scaled = outer_for(w.width, w.height, style, dpi);
      ::SetWindowPos(hwnd, nullptr, 0, 0, scaled.cx, scaled.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return {};
  }

  void show() override {
    ::ShowWindow(hwnd_, settings_.focused ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
    ::UpdateWindow(hwnd_);
    if (settings_.focused) ::SetForegroundWindow(hwnd_);
  }

  void* native() override { return hwnd_; }
  Bounds client() override { return client_of(hwnd_); }
  std::string title() override {
    const int n = ::GetWindowTextLengthW(hwnd_);
    std::wstring title(static_cast<std::size_t>(n) + 1, L'\0');
    title.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd_, title.data(), n + 1)));
    return from_wide(title);
  }
  bool dark_theme() override { return dark_theme_now(); }
  Point outer_position() override {
    RECT r{};
    ::GetWindowRect(hwnd_, &r);
    return {r.left, r.top};
  }
  Point inner_position() override {
    POINT p{0, 0};
    ::ClientToScreen(hwnd_, &p);
    return {p.x, p.y};
  }
  Point view_position() override { return {0, 0}; }  // the view fills the client area
  Extent inner_size() override {
    const Bounds b = client();
    return {b.width, b.height};
  }
  Extent outer_size() override {
    RECT r{};
    ::GetWindowRect(hwnd_, &r);
    return {r.right - r.left, r.bottom - r.top};
  }
  double scale_factor() override { return static_cast<double>(dpi_of(hwnd_)) / USER_DEFAULT_SCREEN_DPI; }
  std::optional<Monitor> current_monitor() override {
    return monitor_of(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL));
  }
  std::optional<Monitor> primary_monitor() override {
    return monitor_of(::MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY));
  }
  std::vector<Monitor> monitors() override {
    std::vector<HMONITOR> handles;
    ::EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR m, HDC, LPRECT, LPARAM data) -> BOOL {
          reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(m);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&handles));
    std::vector<Monitor> out;
    for (HMONITOR m : handles)
      if (auto monitor = monitor_of(m)) out.push_back(*monitor);
    return out;
  }
  std::optional<Monitor> monitor_at(Point p) override {
    return monitor_of(::MonitorFromPoint({p.x, p.y}, MONITOR_DEFAULTTONULL));
  }
  Point cursor_position() override {
    POINT p{0, 0};
    ::GetCursorPos(&p);
    return {p.x, p.y};
  }
  bool is(WindowFlag flag) override {
    const LONG style = ::GetWindowLongW(hwnd_, GWL_STYLE);
    const LONG ex_style = ::GetWindowLongW(hwnd_, GWL_EXSTYLE);
    switch (flag) {
      case WindowFlag::AlwaysOnTop: return (ex_style & WS_EX_TOPMOST) != 0;
      case WindowFlag::Closable: return (::GetClassLongW(hwnd_, GCL_STYLE) & CS_NOCLOSE) == 0;
      case WindowFlag::Decorated: return (style & WS_CAPTION) == WS_CAPTION;
      case WindowFlag::Enabled: return ::IsWindowEnabled(hwnd_) != FALSE;
      case WindowFlag::Focused: return ::GetForegroundWindow() == hwnd_;
      case WindowFlag::Fullscreen: return false;
      case WindowFlag::Maximizable: return (style & WS_MAXIMIZEBOX) != 0;
      case WindowFlag::Resizable: return (style & WS_THICKFRAME) != 0;
      case WindowFlag::Maximized: return ::IsZoomed(hwnd_) != FALSE;
      case WindowFlag::Minimizable: return (style & WS_MINIMIZEBOX) != 0;
      case WindowFlag::Minimized: return ::IsIconic(hwnd_) != FALSE;
      case WindowFlag::Visible: return ::IsWindowVisible(hwnd_) != FALSE;
    }
    return false;
  }
  void toggle_maximize() override { ::ShowWindow(hwnd_, ::IsZoomed(hwnd_) ? SW_RESTORE : SW_MAXIMIZE); }
  void bring_forward(const std::string&) override { bring_window_forward(hwnd_); }
  bool run_accelerator(const platform::KeyPress& key) override {
    return run_window_accelerator(hwnd_, key.key, key.ctrl, key.shift, key.alt);
  }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
    auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(hwnd, msg, wp, lp);
    const auto tell = [](const auto& fn, auto&&... args) {
      if (fn) fn(std::forward<decltype(args)>(args)...);
    };
    switch (msg) {
      case WM_GETMINMAXINFO: {
        const auto& s = self->settings_;
        if (s.min_width > 0 || s.min_height > 0) {
          const SIZE min = outer_for(s.min_width, s.min_height, window_style(s), dpi_of(hwnd));
          auto* info = reinterpret_cast<MINMAXINFO*>(lp);
          if (s.min_width > 0) info->ptMinTrackSize.x = min.cx;
          if (s.min_height > 0) info->ptMinTrackSize.y = min.cy;
        }
        return 0;
      }
      case WM_SIZE:
        // A minimised window's view keeps its size (no layout for 0 x 0);
        // typing goes back into the page once the window is restored.
        if (wp == SIZE_MINIMIZED) {
          self->minimized_ = true;
          return 0;
        }
        tell(self->events_.resized, client_of(hwnd));
        if (std::exchange(self->minimized_, false) && ::GetActiveWindow() == hwnd) tell(self->events_.activated);
        return 0;
      case WM_ACTIVATE: {
        // The system gives the window the focus here; the page takes it after.
        self->focus_moved_ = false;
        const LRESULT r = ::DefWindowProcW(hwnd, msg, wp, lp);
        if (LOWORD(wp) != WA_INACTIVE && !HIWORD(wp) && !self->focus_moved_) tell(self->events_.activated);
        return r;
      }
      case WM_SETFOCUS:
        // The window itself got the focus (restored, back from another
        // window or a dialog): the page takes it.
        if (!::IsIconic(hwnd)) {
          self->focus_moved_ = true;
          tell(self->events_.activated);
        }
        return 0;
      case WM_SETTINGCHANGE:
        if (lp && ::lstrcmpW(reinterpret_cast<LPCWSTR>(lp), L"ImmersiveColorSet") == 0) apply_title_bar_theme(hwnd);
        return ::DefWindowProcW(hwnd, msg, wp, lp);
      case WM_DPICHANGED: {
        self->set_icons(HIWORD(wp));
        const auto* r = reinterpret_cast<const RECT*>(lp);
        ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ERASEBKGND: {
        RECT client{};
        ::GetClientRect(hwnd, &client);
        const auto& bg = self->settings_.background;
        HBRUSH brush = ::CreateSolidBrush(RGB(bg[0], bg[1], bg[2]));
        ::FillRect(reinterpret_cast<HDC>(wp), &client, brush);
        ::DeleteObject(brush);
        return 1;
      }
      case WM_CLOSE: tell(self->events_.close_requested); return 0;
      case WM_ACTIVATEAPP:
        // Every window of the thread is told; the host acts on the change once.
        tell(self->app_activated, wp != FALSE);
        return 0;
      case WM_QUERYENDSESSION: return TRUE;
      case WM_ENDSESSION:
        // The session ends: the backend goes with us, as on a close.
        if (wp && self->end_session) self->end_session();
        return 0;
      default: return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

 public:
  std::function<void()> end_session;
  std::function<void(bool)> app_activated;
  // The user pressed a button or a key in this window, its view included.
  void pressed() {
    if (events_.user_input) events_.user_input();
  }
  // This thread's window of the shell at `hwnd`, if it is one.
  static Win32Window* of(HWND hwnd) {
    wchar_t name[64] = {};
    if (!hwnd || ::GetWindowThreadProcessId(hwnd, nullptr) != ::GetCurrentThreadId() ||
        !::GetClassNameW(hwnd, name, 64) || ::lstrcmpW(name, kWindowClass) != 0)
      return nullptr;
    return reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }

 private:
  WindowSettings settings_;
  WindowEvents events_;
  HWND hwnd_ = nullptr;
  HICON icons_[2] = {};  // big, small: ours to destroy once replaced

  // The program's icon at the sizes of `dpi`, each drawn from the group's
  // image for that size: the class icon is made at the system's DPI and
  // would be stretched on a monitor of another scale.
  void set_icons(UINT dpi) {
    const IconSides sides = icon_sides_for_dpi(dpi);
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const int side[2] = {sides.big, sides.small};
    const WPARAM kind[2] = {ICON_BIG, ICON_SMALL};
    for (int i = 0; i < 2; ++i) {
      auto* icon = static_cast<HICON>(
          ::LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, side[i], side[i], LR_DEFAULTCOLOR));
      if (!icon) continue;  // the class icon stays
      ::SendMessageW(hwnd_, WM_SETICON, kind[i], reinterpret_cast<LPARAM>(icon));
      if (icons_[i]) ::DestroyIcon(icons_[i]);
      icons_[i] = icon;
    }
  }
  bool minimized_ = false;
  bool focus_moved_ = false;  // the focus went into the page during the current activation
};

class Win32Host final : public platform::Host {
 public:
  Win32Host() {
    ui_thread_ = ::GetCurrentThreadId();
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Host::message_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kMessageClass;
    ::RegisterClassExW(&wc);
    message_window_ = ::CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    ::SetWindowLongPtrW(message_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The mouse's and the keyboard's raw input, whichever window has the
    // focus: how a press inside the page is seen at all.
    input_.emplace(message_window_);
    // No window of ours is in front yet: the first one shown is activated.
    const HWND front = ::GetForegroundWindow();
    if (!front || ::GetWindowThreadProcessId(front, nullptr) != ui_thread_) app_activated(false);
  }
  ~Win32Host() override {
    input_.reset();
    if (!message_window_) return;
    ::KillTimer(message_window_, kFlushTimer);
    ::SetWindowLongPtrW(message_window_, GWLP_USERDATA, 0);
    ::DestroyWindow(message_window_);
  }

  void post(std::function<void()> fn) override { posted_.post(std::move(fn)); }
  bool on_ui_thread() const override { return ::GetCurrentThreadId() == ui_thread_; }
  void start_timer(std::chrono::milliseconds interval, std::function<void()> tick) override {
    tick_ = std::move(tick);
    ::SetTimer(message_window_, kFlushTimer, static_cast<UINT>(interval.count()), nullptr);
  }
  void stop_timer() override { ::KillTimer(message_window_, kFlushTimer); }

  Result<std::unique_ptr<platform::HostWindow>> create_window(const WindowSettings& settings,
                                                              WindowEvents events) override {
    auto window = std::make_unique<Win32Window>(settings, std::move(events));
    window->end_session = [this] {
      if (end_session_) end_session_();
    };
    window->app_activated = [this](bool active) { app_activated(active); };
    if (auto made = window->create(); !made) return fail(made.error());
    return std::unique_ptr<platform::HostWindow>(std::move(window));
  }

  void run_loop(std::function<void()> end_session) override {
    end_session_ = std::move(end_session);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (translate_window_accelerator(msg)) continue;
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    end_session_ = nullptr;
  }
  void quit() override { ::PostQuitMessage(0); }
  bool pump(std::chrono::milliseconds wait) override {
    MSG msg;
    bool any = false;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return false;
      if (translate_window_accelerator(msg)) {
        any = true;
        continue;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
      any = true;
    }
    if (!any) ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(wait.count()), QS_ALLINPUT);
    return true;
  }
  bool reports_input() const override { return input_->available(); }

 private:
  static LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Host*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == WM_TIMER && wp == kFlushTimer) {
      if (self->tick_) self->tick_();
      return 0;
    }
    if (self && msg == WM_INPUT) self->raw_input(reinterpret_cast<HRAWINPUT>(lp));
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  // A press counts for the window in front, when (for a mouse button) the
  // pointer is over it too: a page's own timer, a move of the mouse or a
  // click on another program's window does not.
  void raw_input(HRAWINPUT handle) {
    RAWINPUT raw{};
    UINT size = sizeof raw;
    if (::GetRawInputData(handle, RID_INPUT, &raw, &size, sizeof(RAWINPUTHEADER)) == static_cast<UINT>(-1) ||
        !is_press(raw))
      return;
    POINT at{};
    const bool mouse = raw.header.dwType == RIM_TYPEMOUSE;
    const HWND under = mouse && ::GetCursorPos(&at) ? ::WindowFromPoint(at) : nullptr;
    if (Win32Window* w = Win32Window::of(pressed_window(mouse, ::GetForegroundWindow(), under))) w->pressed();
  }

  // The program became active or went to the background. A click that
  // brought one of its windows to the front came while its raw input was
  // not registered: a button still down counts as that press.
  void app_activated(bool active) {
    if (active == active_) return;
    active_ = active;
    input_->follow_activation(active);
    if (!active || !mouse_button_down()) return;
    POINT at{};
    const HWND under = ::GetCursorPos(&at) ? ::WindowFromPoint(at) : nullptr;
    if (Win32Window* w = Win32Window::of(pressed_window(true, ::GetForegroundWindow(), under))) w->pressed();
  }

  DWORD ui_thread_ = 0;
  HWND message_window_ = nullptr;
  std::optional<RawInputWatch> input_;
  bool active_ = true;  // as the raw input starts: registered
  LoopQueue posted_;
  std::function<void()> tick_;
  std::function<void()> end_session_;
};

}  // namespace

std::unique_ptr<platform::Host> make_win32_host() { return std::make_unique<Win32Host>(); }

}  // namespace lumo::platform::windows
