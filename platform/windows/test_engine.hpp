#pragma once
// Test builds only: an engine whose views show nothing, so the real windows,
// the message loop and the whole assembly run where no WebView2 runtime is
// (Wine). LUMO_TEST_PAGE_CALL=<command> makes the backend's page call that
// command once, as soon as the window is handed over to it.
#include <functional>
#include <memory>

#include "platform/windows/engine.hpp"
#include "platform/windows/webview2_shell.hpp"

namespace lumo::platform::windows {

class BlankEngine final : public Engine {
 public:
  // The shell whose key the scripted call carries and on whose thread it runs.
  void bind(Webview2Shell* shell) { shell_ = shell; }
  std::optional<EngineError> start(const EngineOptions&) override { return std::nullopt; }
  void create_view(HWND window, const ViewSettings& settings, ViewEvents events, ViewDone done) override;

 private:
  Webview2Shell* shell_ = nullptr;
};

}  // namespace lumo::platform::windows
