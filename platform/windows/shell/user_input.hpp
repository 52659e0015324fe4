#pragma once
// The user's own presses, from the system's raw input. A page's clicks and
// keys go to WebView2's windows (the browser process's), which this
// program's window procedures never see; the session's raw input reaches the
// program whichever window holds the focus, and says which device did what.
#include <windows.h>

namespace lumo::platform::windows {

// A mouse button or a key going down; not a move, a wheel turn or a release.
bool is_press(const RAWINPUT& raw);

// The top-level window a press went to, given the window in front and (for
// a mouse button) the window under the pointer: the one in front, when the
// pointer is over it too. Null when the press went elsewhere.
HWND pressed_window(bool mouse, HWND foreground, HWND under_pointer);

// The session's raw input of the mouse and the keyboard, sent to `target`
// (RIDEV_INPUTSINK) only while the program is the active one: in the
// background every move on the desktop would wake it, and no press there
// counts anyway.
class RawInputWatch {
 public:
  // Registers at once, which tells whether raw input can be had at all.
  explicit RawInputWatch(HWND target);
  ~RawInputWatch();
  RawInputWatch(const RawInputWatch&) = delete;
  RawInputWatch& operator=(const RawInputWatch&) = delete;

  // WM_ACTIVATEAPP: registered while active, removed while not.
  void follow_activation(bool active);
  bool available() const { return available_; }
  bool registered() const { return registered_; }

 private:
  bool set(bool on);
  HWND target_;
  bool available_ = false;
  bool registered_ = false;
};

// Whether a mouse button is held down now: the click that made the program
// active came before its raw input was registered again.
bool mouse_button_down();

}  // namespace lumo::platform::windows
