#pragma once
// An engine whose views show nothing, so the real windows, the message loop
// and the whole assembly run where no WebView2 runtime is (Wine).
// LUMO_TEST_PAGE_CALL=<command> makes the backend's page call that command
// once, as soon as the window is handed over to it;
// LUMO_TEST_OWN_PAGE_CALL=<page>:<command> makes the shell's own page <page>
// call that command once, when the shell shows it;
// LUMO_TEST_ENGINE_FAILURE=<text> makes the engine fail to start with that
// text (a setup failure other than a missing runtime).
#include <functional>
#include <memory>

#include "platform/shell/engine.hpp"
#include "platform/shell/shell_core.hpp"

namespace lumo::platform::windows {

class BlankEngine final : public platform::Engine {
 public:
  // The shell whose key the scripted call carries and on whose loop it runs.
  void bind(platform::ShellCore* shell) { shell_ = shell; }
  std::optional<platform::EngineError> start(const platform::EngineOptions&) override;
  void create_view(void* window, const platform::ViewSettings& settings, platform::ViewEvents events,
                   ViewDone done) override;
  bool wait_for_exit(std::chrono::steady_clock::time_point) override { return true; }  // no processes of its own

 private:
  platform::ShellCore* shell_ = nullptr;
};

}  // namespace lumo::platform::windows
