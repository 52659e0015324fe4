/*
 * Records what the shell asks of a web view. create_view lists a shared FakeViewState in views and
 * posts the answer; the FakeView handed over then writes the shell's calls into that state. The
 * test reads it and fires the stored events, even after the view is destroyed. post must be set
 * before create_view runs.
 */
#include "fake_engine.hpp"

namespace lumo::wintest {
namespace {

class FakeView final : public lumo::platform::windows::EngineView {
 public:
  explicit FakeView(std::shared_ptr<FakeViewState> state) : state_(std::move(state)) {}
  void navigate(const std::string& url) override { state_->navigations.push_back(url); }
  bool post_web_message(FrameId frame, const std::string& json) override {
    // A closed view or a removed frame takes nothing, as the engine's refuses.
    if (state_->closed || (frame != kTopFrame && !state_->frames.count(frame))) return false;
    state_->posted.push_back({frame, json});
    if (state_->on_post) state_->on_post(state_->posted.back());
    return true;
  }
  void set_bounds(const RECT& client) override { state_->bounds = client; }
  void toggle_devtools() override { ++state_->devtools; }
  void focus() override { ++state_->focused; }
  void close() override { state_->closed = true; }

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
