#pragma once
// A stand-in for the system's UI: a loop of posted tasks and one timer on the
// thread that made it, and windows whose answers to the window queries the
// test scripts. It decides nothing.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell/host.hpp"

namespace lumo::shelltest {

using lumo::platform::Extent;
using lumo::platform::Monitor;
using lumo::platform::Point;
using lumo::platform::WindowEvents;
using lumo::platform::WindowFlag;
using lumo::platform::WindowSettings;

// One window as the test sees it; outlives the window object the shell owns.
struct FakeWindowState {
  WindowSettings settings;
  WindowEvents events;
  std::string title;
  bool dark = false;
  Point outer{10, 20}, inner{12, 50}, cursor{5, 6};
  Extent inner_size{1280, 800}, outer_size{1284, 832};
  double scale = 1.0;
  std::vector<Monitor> monitors{{"one", {0, 0}, {1920, 1080}, 1.0}, {std::nullopt, {1920, 0}, {2560, 1440}, 1.5}};
  std::map<WindowFlag, bool> flags;
  int maximize_toggles = 0;
  std::vector<std::string> brought_forward;  // startup ids, in order
  bool destroyed = false;
  std::uint64_t shown_at = 0;  // fake_step() of show(); 0 while hidden
  // UI thread: the user pressed a key or a button in the window.
  void user_input() {
    if (events.user_input) events.user_input();
  }
};

class FakeHost final : public lumo::platform::Host {
 public:
  // The windows it made, in order (shared with the test).
  std::shared_ptr<std::vector<std::shared_ptr<FakeWindowState>>> windows =
      std::make_shared<std::vector<std::shared_ptr<FakeWindowState>>>();
  // Window creation fails with this text.
  std::optional<std::string> window_error;
  // Its windows report the user's input.
  bool input_reported = false;
  bool reports_input() const override { return input_reported; }

  void post(std::function<void()> fn) override;
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  void start_timer(std::chrono::milliseconds interval, std::function<void()> tick) override;
  void stop_timer() override;
  lumo::Result<std::unique_ptr<lumo::platform::HostWindow>> create_window(const WindowSettings& settings,
                                                                          WindowEvents events) override;
  void run_loop(std::function<void()> end_session) override;
  void quit() override;
  bool pump(std::chrono::milliseconds wait) override;
  // Any thread: the system asks the program to end (a signal, the session's end).
  void end_session();
  // Any thread: the timer is running (the core has more it means to do).
  bool timer_running();
  // Any thread: how often the timer has fired so far.
  std::size_t ticks();

 private:
  // Runs what is due; waits at most `wait` when nothing was. False on a quit.
  bool turn(std::chrono::milliseconds wait);

  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  bool quit_ = false;
  std::function<void()> tick_;
  std::chrono::milliseconds interval_{0};
  std::chrono::steady_clock::time_point next_tick_{};
  bool timer_on_ = false;
  std::size_t ticks_ = 0;
  std::function<void()> end_session_;
};

}  // namespace lumo::shelltest
