#pragma once
// What a person sees when the run ends on a failure after the window
// exists: a GUI program has no terminal for its standard-error line.
#include <string>

namespace lumo::platform {

// A modal error box titled `title` showing `text`; returns when it is
// closed. Windows: a message box. Linux: a GTK dialog, only when a display
// can be opened (else nothing).
void show_fatal_notice(const std::string& title, const std::string& text);

}  // namespace lumo::platform
