#pragma once
// Bringing a window of the running copy to the user, for the "show yourself"
// request of a second launch (platform/base/single_instance.hpp). The web-view
// shell calls it from WebShell::bring_forward.
#include <windows.h>

namespace lumo::platform::windows {

// Restores the window if it is minimised (shows it if hidden), then makes it
// the foreground window with the keyboard focus. The second launch has let
// this process take the foreground (AllowSetForegroundWindow); should the
// system refuse all the same, the taskbar button flashes instead. UI thread
// of the window. False when the window did not become the foreground window.
bool bring_window_forward(HWND window);

}  // namespace lumo::platform::windows
