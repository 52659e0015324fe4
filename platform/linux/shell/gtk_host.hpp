#pragma once
// The shell core's host and engine on Linux: GTK 3 (gtk_host.cpp) and
// WebKitGTK 4.1 (webkit_engine.cpp). They translate and decide nothing.
#include <memory>

#include "platform/linux/shell/window_data.hpp"
#include "platform/shell/engine.hpp"
#include "platform/shell/host.hpp"

namespace lumo::platform::linux_gtk {

// UI thread, after gtk_init: the thread that calls this owns the loop.
std::unique_ptr<platform::Host> make_gtk_host();
std::unique_ptr<platform::Engine> make_webkit_engine();

}  // namespace lumo::platform::linux_gtk
