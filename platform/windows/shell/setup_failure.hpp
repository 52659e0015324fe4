#pragma once
// What a user sees when the web engine cannot be set up: the runtime-missing
// task dialog, or a message box with the error. A GUI program has no
// terminal for its "Failed to setup app" line.
#include <functional>
#include <string>

#include "platform/shell/engine.hpp"

namespace lumo::platform::windows {

inline constexpr char kRuntimeMissingTitle[] = "Error";
inline constexpr char kRuntimeMissingText[] =
    "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from "
    "<A HREF=\"https://developer.microsoft.com/en-us/microsoft-edge/webview2/\">"
    "https://developer.microsoft.com/en-us/microsoft-edge/webview2/</A>\n\n"
    "You may have it installed on another user account, but it is not available for this one.";
inline constexpr char kSetupFailedTitle[] = "Orkano Lumo";

// The runtime-missing task dialog: links open in the default browser.
void show_runtime_missing_dialog(const std::string& title, const std::string& text);
// A plain error box; returns when it is closed.
void show_error_box(const std::string& title, const std::string& text);

// Shows (title, text) and returns when it is closed: the task dialog for a
// missing runtime, the error box for anything else.
struct SetupDialogs {
  std::function<void(const std::string&, const std::string&)> runtime_missing = show_runtime_missing_dialog;
  std::function<void(const std::string&, const std::string&)> error = show_error_box;
};
void tell_setup_failure(const platform::EngineError& error, const SetupDialogs& dialogs);

}  // namespace lumo::platform::windows
