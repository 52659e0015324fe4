#pragma once
// The shell core's host on Win32: a message loop, a message-only window for
// posted work and the flush timer, and top-level windows that answer the
// window queries. It decides nothing (platform/shell/shell_core.cpp does).
#include <memory>

#include "platform/shell/host.hpp"

namespace lumo::platform::windows {

// UI thread: the thread that calls this owns the loop.
std::unique_ptr<platform::Host> make_win32_host();

}  // namespace lumo::platform::windows
