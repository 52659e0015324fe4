#pragma once
// The WebView2 adapter's frames and navigations: the child frames under the
// shell's ids, their messages, and the navigation events of every frame.
#include <atomic>
#include <map>
#include <memory>

#include "platform/shell/engine.hpp"
#include "platform/windows/shell/webview2_com.hpp"

namespace lumo::platform::windows::webview2 {

using platform::FrameId;

// The child frames of one view under the ids the shell knows them by. A
// frame leaves when it is destroyed or the view closes, and its handlers
// with it (they hold the table only weakly).
struct FrameTable {
  struct Entry {
    ComPtr<ICoreWebView2Frame2> frame;
    std::shared_ptr<Registrations> handlers;
  };
  FrameId next = 1;
  std::map<FrameId, Entry> frames;
};

// A web message as the shell takes it: the sender's address from the event's
// Source (the engine's record), the message as JSON text.
void report_message(const std::atomic<bool>& alive, const platform::ViewEvents& events, FrameId frame,
                    ICoreWebView2WebMessageReceivedEventArgs* args);

// Start, commit and end of each navigation of the top document.
void watch_top_navigations(ICoreWebView2* webview, Registrations& handlers,
                           const std::shared_ptr<std::atomic<bool>>& alive,
                           const std::shared_ptr<platform::ViewEvents>& events);

// Child frames as the runtime tells of them, each taken into the table.
void track_frames(ICoreWebView2* webview, Registrations& handlers, std::shared_ptr<std::atomic<bool>> alive,
                  std::shared_ptr<platform::ViewEvents> events, std::weak_ptr<FrameTable> weak);

}  // namespace lumo::platform::windows::webview2
