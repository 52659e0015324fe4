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

}  // namespace lumo::platform::windows
