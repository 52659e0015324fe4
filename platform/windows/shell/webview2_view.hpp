#pragma once
// The WebView2 adapter's view: the shell's view over one controller, and the
// browser settings, menu filter, request filters and log line it starts with.
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/shell/engine.hpp"
#include "platform/windows/shell/webview2_com.hpp"
#include "platform/windows/shell/webview2_frames.hpp"

namespace lumo::platform::windows::webview2 {

// The view in `parent`, following its window until closed.
std::unique_ptr<platform::EngineView> make_view(HWND parent, ComPtr<ICoreWebView2Controller> controller,
                                                ComPtr<ICoreWebView2> webview, std::shared_ptr<std::atomic<bool>> alive,
                                                std::shared_ptr<FrameTable> frames,
                                                std::shared_ptr<Registrations> handlers);

platform::ProcessFailure failure_kind(COREWEBVIEW2_PROCESS_FAILED_KIND kind);

// Leaves the menu with the editing entries only, and no separator at either
// end or twice in a row.
HRESULT filter_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args);

// Returns whether the menu is to be filtered by a handler (the menu stays on
// for its editing entries where the runtime lets them be picked out).
bool apply_features(ICoreWebView2* webview, const platform::BrowserFeatures& f);

// Requests of out-of-process (cross-site) frames reach the handler only
// through the filter with request source kinds, where the runtime has it.
// Returns whether that filter was taken.
bool add_filter(ICoreWebView2* webview, const std::string& filter);

// One line per view for whoever reads the run log (a report from a user's
// machine, the smoke program): which runtime, which browser process, and
// whether frames' requests reach the filters.
void log_view(ICoreWebView2Environment* env, ICoreWebView2* webview, bool source_kinds);

}  // namespace lumo::platform::windows::webview2
