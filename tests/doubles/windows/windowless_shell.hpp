#pragma once
// The headless shell behind a hidden top-level window, so that a Windows
// program without a web engine can still be asked to close (WM_CLOSE, the
// end of the session) the way taskkill and the installer ask it.
#include <memory>

#include "platform/shell/web_shell.hpp"

namespace lumo::platform::windows {

std::unique_ptr<WebShell> make_windowless_shell(ShellSettings settings);

}  // namespace lumo::platform::windows
