#include "doubles/windows/blank_engine.hpp"

#include <windows.h>

#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "platform/base/system.hpp"
#include "platform/shell/event_channel.hpp"

namespace lumo::platform::windows {
namespace {

class BlankView final : public EngineView {
 public:
  BlankView(ShellCore* shell, ViewEvents events) : shell_(shell), events_(std::move(events)) {}

  void navigate(const std::string& url) override {
    if (events_.document_committed) events_.document_committed(kTopFrame, ++navigations_);
    if (url.starts_with("lumo://")) {
      // One of the shell's own pages: the call a test asked that page to
      // make ("<page>:<command>"), once.
      const auto own = env_var("LUMO_TEST_OWN_PAGE_CALL");
      const auto colon = own ? own->find(':') : std::string::npos;
      if (colon == std::string::npos || !shell_ || url != "lumo://localhost/" + own->substr(0, colon)) return;
      ::SetEnvironmentVariableW(L"LUMO_TEST_OWN_PAGE_CALL", nullptr);
      call(url, own->substr(colon + 1));
      return;
    }
    // The backend's page is showing: make the call a test asked for, once.
    const auto command = env_var("LUMO_TEST_PAGE_CALL");
    if (!command || command->empty() || !shell_) return;
    ::SetEnvironmentVariableW(L"LUMO_TEST_PAGE_CALL", nullptr);  // a restarted shell must not call again
    call(url, *command);
  }

  // The page at `url` calls `command`, as its bridge would.
  void call(const std::string& url, const std::string& command) {
    ResourceRequest request;
    request.method = "POST";
    request.uri = "lumo-ipc://localhost/" + command;
    request.headers = {{"Origin", common::origin_of(url)}, {"Content-Type", "text/plain;charset=UTF-8"}};
    request.body = nlohmann::json{{"key", shell_->key()}, {"args", nlohmann::json::object()}}.dump();
    shell_->post([events = events_, request = std::move(request)]() mutable {
      if (events.resource_requested)
        events.resource_requested(
            std::move(request), [](ResourceResponse) {}, OpenStream{});
    });
  }
  // No page is there to take it; nothing waits for an answer.
  bool post_web_message(FrameId, const std::string&) override { return false; }
  void set_bounds(const Bounds&) override {}
  void toggle_devtools() override {}
  void reload() override {}
  void focus() override {}
  void close() override { shell_ = nullptr; }

 private:
  ShellCore* shell_;
  ViewEvents events_;
  NavigationId navigations_ = 0;
};

}  // namespace

std::optional<EngineError> BlankEngine::start(const EngineOptions&) {
  const auto failure = env_var("LUMO_TEST_ENGINE_FAILURE");
  if (failure && !failure->empty()) return EngineError{EngineFailure::Other, *failure};
  return std::nullopt;
}

void BlankEngine::create_view(void*, const ViewSettings&, ViewEvents events, ViewDone done) {
  done(std::make_unique<BlankView>(shell_, std::move(events)), std::nullopt);
}

}  // namespace lumo::platform::windows
