#include "fake_engine.hpp"

namespace lumo::wintest {
namespace {

class FakeView final : public lumo::platform::windows::EngineView {
 public:
  explicit FakeView(std::shared_ptr<FakeViewState> state) : state_(std::move(state)) {}
  void navigate(const std::string& url) override { state_->navigations.push_back(url); }
  void execute_script(const std::string& script, std::function<void()> done) override {
    state_->scripts.push_back({script, std::move(done)});
    if (state_->auto_complete) state_->complete_one();
  }
  void set_bounds(const RECT& client) override { state_->bounds = client; }
  void toggle_devtools() override { ++state_->devtools; }
  void close() override {
    state_->closed = true;
    state_->scripts.clear();  // a closed view completes nothing
  }

 private:
  std::shared_ptr<FakeViewState> state_;
};

}  // namespace

void FakeEngine::create_view(HWND window, const ViewSettings& settings, ViewEvents events, ViewDone done) {
  auto state = std::make_shared<FakeViewState>();
  state->window = window;
  state->settings = settings;
  state->events = std::move(events);
  views.push_back(state);
  // The engine answers later, from the message loop, as WebView2 does.
  post([state, done = std::move(done), error = view_error]() {
    if (error) done(nullptr, *error);
    else done(std::make_unique<FakeView>(state), std::nullopt);
  });
}

}  // namespace lumo::wintest
