/*
 * Stands in for a web engine in tests, recording what the shell asks of a view and letting a test
 * raise page requests by hand. create_view keeps a FakeViewState in views and shares it with the
 * FakeView it hands over, so the record outlives the view. FakeViewState::request plays a page's
 * request through admission and the resource handler, and the answer lands in a shared slot,
 * either whole or as the head of a stream written through a FakePipe.
 */
#include "doubles/fake_engine.hpp"

namespace lumo::shelltest {
namespace {

class FakeView final : public lumo::platform::EngineView {
 public:
  explicit FakeView(std::shared_ptr<FakeViewState> state) : state_(std::move(state)) {}
  void navigate(const std::string& url) override {
    state_->navigations.push_back(url);
    state_->navigated_at.push_back(fake_step());
  }
  bool post_web_message(FrameId frame, const std::string& json) override {
    // A closed view or a removed frame takes nothing, as the engine's refuses.
    if (state_->closed || (frame != kTopFrame && !state_->frames.count(frame))) return false;
    state_->posted.push_back({frame, json});
    if (state_->on_post) state_->on_post(state_->posted.back());
    return true;
  }
  void set_bounds(const Bounds& client) override { state_->bounds = client; }
  void toggle_devtools() override { ++state_->devtools; }
  void focus() override { ++state_->focused; }
  void reload() override { ++state_->reloads; }
  void run_script(const std::string& script) override { state_->scripts.push_back(script); }
  void close() override { state_->closed = true; }

 private:
  std::shared_ptr<FakeViewState> state_;
};

class FakePipe final : public lumo::platform::StreamPipe {
 public:
  explicit FakePipe(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}
  // Destroying the pipe is what ends the stream, so its owner must hold it while it still has
  // bytes to write.
  ~FakePipe() override { stream_->closed = true; }
  bool write(std::string_view bytes) override {
    if (stream_->reader_gone) return false;
    stream_->received.append(bytes);
    return true;
  }

 private:
  std::shared_ptr<FakeStream> stream_;
};

}  // namespace

std::vector<std::string> FakeStream::lines() const {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Only text closed by a newline counts: "a\nb\nc" gives "a" and "b", and "c" waits for its
  // newline.
  for (std::size_t end; (end = received.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(received.substr(at, end - at));
  return out;
}

std::shared_ptr<std::optional<ResourceResponse>> FakeViewState::request(ResourceRequest r) {
  auto slot = std::make_shared<std::optional<ResourceResponse>>();
  if (events.admit_request && !r.body_over) {
    // Admission sees a copy without the body, since it decides how much body may be read.
    ResourceRequest head;
    head.method = r.method;
    head.uri = r.uri;
    head.headers = r.headers;
    auto admission = events.admit_request(head);
    last_admitted = admission.limit;
    r.ticket = std::move(admission.ticket);
    // A body of exactly the limit passes: with a limit of 4, 4 bytes stay, while 5 are dropped and
    // flagged.
    if (r.body.size() > admission.limit) {
      r.body.clear();
      r.body_over = true;
    }
  }
  // Counted after the limit is applied, so a dropped body adds nothing.
  body_bytes_read += r.body.size();
  lumo::platform::OpenStream open;
  if (can_stream)
    open = [this, slot](ResourceResponse head,
                        std::function<void()> hung_up) -> std::unique_ptr<lumo::platform::StreamPipe> {
      // Both ways of answering share the slot, so a second answer throws whichever way came first.
      if (*slot) throw std::logic_error("answered twice");
      auto stream = std::make_shared<FakeStream>();
      stream->head = head;
      stream->hang_up = std::move(hung_up);
      *slot = std::move(head);
      streams.push_back(stream);
      return std::make_unique<FakePipe>(stream);
    };
  events.resource_requested(
      std::move(r),
      [slot](ResourceResponse answer) {
        if (*slot) throw std::logic_error("answered twice");
        *slot = std::move(answer);
      },
      std::move(open));
  // Still empty if the handler has yet to answer.
  return slot;
}

void FakeEngine::create_view(void* window, const ViewSettings& settings, ViewEvents events, ViewDone done) {
  auto state = std::make_shared<FakeViewState>();
  state->window = window;
  state->settings = settings;
  state->events = std::move(events);
  state->can_stream = can_stream;
  views.push_back(state);
  // Copies view_error now, so a later change does not alter a posted answer.
  auto answer = [state, done = std::move(done), error = view_error]() {
    if (error) done(nullptr, *error);
    else done(std::make_unique<FakeView>(state), std::nullopt);
  };
  // At once as WebKitGTK does, or later from the loop as WebView2 does.
  if (views_at_once) answer();
  else post(std::move(answer));
}

}  // namespace lumo::shelltest
