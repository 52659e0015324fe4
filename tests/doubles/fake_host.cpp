/*
 * Runs posted tasks and one interval timer on whichever thread calls run_loop() or pump(), and
 * makes windows that answer from a FakeWindowState shared with the test. Both entry points go
 * through turn(), which takes the queue, the timer and the quit flag under mutex_ and releases it
 * around each callback, so a callback may itself post, restart the timer or quit. The window
 * states are not under that lock.
 */
#include "doubles/fake_host.hpp"

#include "doubles/fake_engine.hpp"

namespace lumo::shelltest {
namespace {

class FakeWindow final : public lumo::platform::HostWindow {
 public:
  explicit FakeWindow(std::shared_ptr<FakeWindowState> state) : state_(std::move(state)) {}
  ~FakeWindow() override { state_->destroyed = true; }
  void* native() override { return state_.get(); }
  lumo::platform::Bounds client() override { return {0, 0, state_->inner_size.width, state_->inner_size.height}; }
  std::string title() override { return state_->title; }
  bool dark_theme() override { return state_->dark; }
  Point outer_position() override { return state_->outer; }
  Point inner_position() override { return state_->inner; }
  Point view_position() override { return {0, 0}; }
  Extent inner_size() override { return state_->inner_size; }
  Extent outer_size() override { return state_->outer_size; }
  double scale_factor() override { return state_->scale; }
  std::optional<Monitor> current_monitor() override { return state_->monitors.at(0); }
  std::optional<Monitor> primary_monitor() override { return state_->monitors.at(0); }
  std::vector<Monitor> monitors() override { return state_->monitors; }
  // Edges are half-open, so adjoining monitors never both match: with the default two, x = 1919 is
  // on the first and x = 1920 on the second. A point such as (100, 1200) is on neither and gives
  // nullopt.
  std::optional<Monitor> monitor_at(Point p) override {
    for (const auto& m : state_->monitors)
      if (p.x >= m.position.x && p.x < m.position.x + m.size.width && p.y >= m.position.y &&
          p.y < m.position.y + m.size.height)
        return m;
    return std::nullopt;
  }
  Point cursor_position() override { return state_->cursor; }
  // A flag that was never set is inserted as false by the map lookup, so this reads as false
  // rather than failing.
  bool is(WindowFlag flag) override { return state_->flags[flag]; }
  void toggle_maximize() override {
    ++state_->maximize_toggles;
    state_->flags[WindowFlag::Maximized] = !state_->flags[WindowFlag::Maximized];
  }
  void show() override {
    state_->flags[WindowFlag::Visible] = true;
    state_->shown_at = fake_step();
  }
  void bring_forward(const std::string& startup_id) override {
    state_->brought_forward.push_back(startup_id);
    state_->flags[WindowFlag::Minimized] = false;
    state_->flags[WindowFlag::Visible] = true;
  }

 private:
  std::shared_ptr<FakeWindowState> state_;
};

}  // namespace

void FakeHost::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
  wake_.notify_all();
}

void FakeHost::start_timer(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard lock(mutex_);
  tick_ = std::move(tick);
  interval_ = interval;
  next_tick_ = std::chrono::steady_clock::now() + interval;
  timer_on_ = true;
}

std::size_t FakeHost::ticks() {
  std::lock_guard lock(mutex_);
  return ticks_;
}

bool FakeHost::timer_running() {
  std::lock_guard lock(mutex_);
  return timer_on_;
}

void FakeHost::stop_timer() {
  std::lock_guard lock(mutex_);
  timer_on_ = false;
}

// The state goes into `windows` before the caller gets the window, and both hold it by shared_ptr,
// so a test can still read `destroyed` after the window is gone.
lumo::Result<std::unique_ptr<lumo::platform::HostWindow>> FakeHost::create_window(const WindowSettings& settings,
                                                                                  WindowEvents events) {
  if (window_error) return lumo::fail(*window_error);
  auto state = std::make_shared<FakeWindowState>();
  state->settings = settings;
  state->events = std::move(events);
  state->title = settings.title;
  state->flags[WindowFlag::Resizable] = settings.resizable;
  windows->push_back(state);
  return std::unique_ptr<lumo::platform::HostWindow>(std::make_unique<FakeWindow>(state));
}

// The handler is held only while the loop runs; an end_session() task met after that finds it
// empty and does nothing. The 50 ms only bounds one idle turn, since the loop ends on a quit
// alone.
void FakeHost::run_loop(std::function<void()> end_session) {
  {
    std::lock_guard lock(mutex_);
    end_session_ = std::move(end_session);
  }
  while (turn(std::chrono::milliseconds(50))) {}
  std::lock_guard lock(mutex_);
  end_session_ = nullptr;
}

void FakeHost::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  wake_.notify_all();
}

bool FakeHost::pump(std::chrono::milliseconds wait) { return turn(wait); }

void FakeHost::end_session() {
  post([this] {
    std::function<void()> fn;
    {
      // Copied out under the lock and called without it, because the handler may call post() or
      // quit(), which lock the same non-recursive mutex.
      std::lock_guard lock(mutex_);
      fn = end_session_;
    }
    if (fn) fn();
  });
}

bool FakeHost::turn(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool ran = false;
  for (;;) {
    // Checked before the queue on each pass, so a quit made by a task leaves the tasks behind it
    // queued for a later turn.
    if (quit_) {
      quit_ = false;  // met once, as a quit message is
      return false;
    }
    if (!posted_.empty()) {
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      ran = true;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (timer_on_ && now >= next_tick_) {
      // Counted from now, not from the missed due time, so late ticks are not made up: due at 100
      // with an interval of 10 but run at 135, the next is at 145.
      next_tick_ = now + interval_;
      ++ticks_;
      // A copy, since the tick may call start_timer() and replace tick_ while it is running.
      auto tick = tick_;
      lock.unlock();
      tick();
      lock.lock();
      ran = true;
      continue;
    }
    // Once something ran, the turn ends as soon as nothing more is due, without using up the rest
    // of `wait`.
    if (ran || now >= deadline) return true;
    auto until = deadline;
    if (timer_on_ && next_tick_ < until) until = next_tick_;
    wake_.wait_until(lock, until);
  }
}

}  // namespace lumo::shelltest
