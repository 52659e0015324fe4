/*
 * Turns an engine setup error into one of two modal dialogs, picked by the kind of error, and
 * lends the plain error box to the platform-neutral fatal notice as well.
 */
#include "platform/windows/shell/setup_failure.hpp"

#include <windows.h>
#include <commctrl.h>

#include "platform/base/open_address.hpp"
#include "platform/shell/fatal_notice.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform::windows {

void show_runtime_missing_dialog(const std::string& title, const std::string& text) {
  // The config keeps bare pointers into these strings, so they must live until the dialog closes.
  const std::wstring wtitle = to_wide(title), wtext = to_wide(text);
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_ENABLE_HYPERLINKS;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = wtitle.c_str();
  config.pszMainIcon = TD_ERROR_ICON;
  config.pszContent = wtext.c_str();
  config.pfCallback = [](HWND, UINT msg, WPARAM, LPARAM lp, LONG_PTR) -> HRESULT {
    // A task dialog only reports a clicked link, with its HREF in lp; opening it is left to the
    // program. S_OK keeps the dialog open.
    if (msg == TDN_HYPERLINK_CLICKED && lp) (void)open_address(from_wide(reinterpret_cast<const wchar_t*>(lp)));
    return S_OK;
  };
  ::TaskDialogIndirect(&config, nullptr, nullptr, nullptr);
}

void show_error_box(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// An empty function in dialogs means that nothing is shown for that kind.
void tell_setup_failure(const platform::EngineError& error, const SetupDialogs& dialogs) {
  if (error.kind == platform::EngineFailure::RuntimeMissing) {
    if (dialogs.runtime_missing) dialogs.runtime_missing(kRuntimeMissingTitle, kRuntimeMissingText);
  } else if (dialogs.error) {
    // An error text of "no window" reads "Failed to setup app: window: no window".
    dialogs.error(kSetupFailedTitle, "Failed to setup app: window: " + error.text);
  }
}

}  // namespace lumo::platform::windows

namespace lumo::platform {

void show_fatal_notice(const std::string& title, const std::string& text) { windows::show_error_box(title, text); }

}  // namespace lumo::platform
