#pragma once
// The WebView2 engine (webview2_engine.cpp).
#include <memory>

#include "platform/shell/engine.hpp"

namespace lumo::platform::windows {

std::unique_ptr<platform::Engine> make_webview2_engine();

}  // namespace lumo::platform::windows
