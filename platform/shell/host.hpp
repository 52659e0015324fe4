#pragma once
// What the shell core needs of the operating system's UI: the loop, one
// timer, and top-level windows that answer the window queries pages may
// make. GTK (platform/linux) and Win32 (platform/windows) provide it; tests
// use a loop of their own. A host translates and decides nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/shell/engine.hpp"
#include "platform/shell/web_shell.hpp"

namespace lumo::platform {

struct Point {
  long x = 0, y = 0;
};
struct Extent {
  long width = 0, height = 0;
};
struct Monitor {
  std::optional<std::string> name;
  Point position;
  Extent size;
  double scale = 1.0;
};

enum class WindowFlag {
  AlwaysOnTop,
  Closable,
  Decorated,
  Enabled,
  Focused,
  Fullscreen,
  Maximizable,
  Resizable,
  Maximized,
  Minimizable,
  Minimized,
  Visible,
};

// What a window tells the core (UI thread).
struct WindowEvents {
  std::function<void()> close_requested;
  // The client area changed; the view should fill it.
  std::function<void(Bounds)> resized;
  // The user brought the window back (activated, restored from minimised).
  std::function<void()> activated;
  // The user pressed a key, a mouse button or touched the window (its view
  // included), as the system reported it; a page's script cannot cause it.
  std::function<void()> user_input;
};

// One top-level window, as the window queries see it. UI thread only.
class HostWindow {
 public:
  virtual ~HostWindow() = default;  // the window goes with it
  virtual void* native() = 0;  // HWND, GtkWindow*
  virtual Bounds client() = 0;  // where the view goes
  virtual std::string title() = 0;
  virtual bool dark_theme() = 0;
  virtual Point outer_position() = 0;
  virtual Point inner_position() = 0;
  virtual Point view_position() = 0;  // relative to the window
  virtual Extent inner_size() = 0;
  virtual Extent outer_size() = 0;
  virtual double scale_factor() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<Monitor> monitor_at(Point p) = 0;
  virtual Point cursor_position() = 0;
  virtual bool is(WindowFlag flag) = 0;
  virtual void toggle_maximize() = 0;
  // Puts a window made hidden on screen, activated when its settings ask
  // for the focus.
  virtual void show() = 0;
  // Shown, restored if minimised, raised and activated; `startup_id` is the
  // launch's token where the desktop uses one.
  virtual void bring_forward(const std::string& startup_id) = 0;
  // A key from inside the view: when it is an accelerator of the window's
  // menus, that item runs and true is returned. Where the view's keys pass
  // through the window's own loop (GTK), there is nothing to do here.
  virtual bool run_accelerator(const KeyPress&) { return false; }
};

class Host {
 public:
  virtual ~Host() = default;
  // Any thread: runs `fn` on the UI thread later.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;
  // UI thread: `tick` runs about every `interval` until stop_timer.
  virtual void start_timer(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  virtual void stop_timer() = 0;
  // UI thread: a top-level window, hidden until show().
  virtual Result<std::unique_ptr<HostWindow>> create_window(const WindowSettings& settings, WindowEvents events) = 0;
  // UI thread: runs the loop until quit(). `end_session` runs when the
  // system asks the program to end (a signal, the session's end).
  virtual void run_loop(std::function<void()> end_session) = 0;
  virtual void quit() = 0;
  // UI thread: handles what is waiting, waiting at most `wait` for something.
  // False when a quit request was met (it is kept: the loop still ends).
  virtual bool pump(std::chrono::milliseconds wait) = 0;
  // Its windows report the user's input (WindowEvents::user_input),
  // including input inside their views.
  virtual bool reports_input() const { return false; }
};

}  // namespace lumo::platform
