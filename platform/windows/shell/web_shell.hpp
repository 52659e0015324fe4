#pragma once
// The Windows shell: the shell core over Win32 windows and loop (win32_host)
// and an engine, WebView2 in the product.
#include <memory>

#include "platform/shell/engine.hpp"
#include "platform/shell/shell_core.hpp"
#include "platform/windows/shell/setup_failure.hpp"

namespace lumo::platform::windows {

// `dialogs` tell the user when the engine cannot be set up.
std::unique_ptr<platform::ShellCore> make_win32_shell(ShellSettings settings, std::unique_ptr<platform::Engine> engine,
                                                      SetupDialogs dialogs = {});

}  // namespace lumo::platform::windows
