#pragma once
// What the GTK host and engine leave on a top-level GtkWindow for the other
// GTK parts of the program (menus), under these data keys.

namespace lumo::platform::linux_gtk {

// The engine's view widget.
inline constexpr char kViewKey[] = "lumo-view";
// A copy of the user's latest key or button press in the window (a
// GdkEvent*), kept by the host: a menu popped up because of it names it, so
// the menu's grab is the one that input allows.
inline constexpr char kInputEventKey[] = "lumo-input-event";

}  // namespace lumo::platform::linux_gtk
