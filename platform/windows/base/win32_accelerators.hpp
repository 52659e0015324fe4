#pragma once
// The accelerator tables of windows' menu bars, shared by the menus (which
// build them) and the UI loop (which translates keys with them). UI thread.
#include <windows.h>

namespace lumo::platform::windows {

// `table` (or none) is the accelerator table of the top-level window `window`.
// The caller keeps owning the table; it unsets it before destroying it.
void set_window_accelerators(HWND window, HACCEL table);
// TranslateAcceleratorW with the table of the window the message is for
// (its top-level window's); true when the key was an accelerator.
bool translate_window_accelerator(MSG& msg);
// A key pressed where the loop never sees it (inside a web view, whose
// keys go to the browser process): when it is one of `window`'s
// accelerators, its command is sent to `window` as an accelerator's is.
bool run_window_accelerator(HWND window, UINT virtual_key, bool ctrl, bool shift, bool alt);

}  // namespace lumo::platform::windows
