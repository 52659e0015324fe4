#pragma once
// The WebView2 adapter's resource requests: the head and body read for the
// core, deferrals, and the answers.
#include <atomic>
#include <memory>

#include "platform/shell/engine.hpp"
#include "platform/windows/base/loop_queue.hpp"
#include "platform/windows/shell/webview2_com.hpp"

namespace lumo::platform::windows::webview2 {

// The view's resource requests go to the core: the head first (its
// admission), then the body over turns of the loop, the answer through the
// request's deferral.
void watch_requests(ICoreWebView2* webview, Registrations& handlers, ComPtr<ICoreWebView2Environment> env,
                    const std::shared_ptr<std::atomic<bool>>& alive,
                    const std::shared_ptr<platform::ViewEvents>& events, LoopQueue& later);

}  // namespace lumo::platform::windows::webview2
