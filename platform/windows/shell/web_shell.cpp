/*
 * Puts the Windows shell together by handing the shared shell core a Win32 host, an engine and a
 * hook that shows setup errors to the user.
 */
#include "platform/windows/shell/web_shell.hpp"

#include "platform/shell/web_shell.hpp"
#include "platform/windows/shell/webview2_engine.hpp"
#include "platform/windows/shell/win32_host.hpp"

namespace lumo::platform {

std::unique_ptr<platform::ShellCore> windows::make_win32_shell(ShellSettings settings,
                                                               std::unique_ptr<platform::Engine> engine,
                                                               SetupDialogs dialogs) {
  platform::ShellCoreOptions hooks;
  // The hook owns the dialogs, since it may run after this function has returned.
  hooks.setup_failed = [dialogs = std::move(dialogs)](const platform::EngineError& error) {
    tell_setup_failure(error, dialogs);
  };
  return std::make_unique<platform::ShellCore>(std::move(settings), make_win32_host(), std::move(engine),
                                               std::move(hooks));
}

Result<std::unique_ptr<WebShell>> create_web_shell(ShellSettings settings) {
  // With no dialogs passed, the real task dialog and error box are used.
  return std::unique_ptr<WebShell>(windows::make_win32_shell(std::move(settings), windows::make_webview2_engine()));
}

}  // namespace lumo::platform
