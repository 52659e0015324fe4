/*
 * Runs queued work on the thread that calls run(), and keeps navigations, events and window labels
 * for tests to read. Page calls, window closes and exit requests are all queued through post(), so
 * they take effect in order on that thread, and only once the loop is reached. mutex_ guards the
 * queue and the records and is not held while a callback runs, so a callback may use the shell
 * freely. An exit request empties the window set and sets quit_, and run() reports Exit after the
 * queue has drained.
 */
#include "doubles/headless_shell.hpp"

#include <exception>

namespace lumo::platform {

HeadlessShell::HeadlessShell(ShellSettings settings) : settings_(std::move(settings)) {}

Result<void> HeadlessShell::run(const std::function<Result<void>()>& on_ready,
                                const std::function<void(RunEvent)>& on_event) {
  on_event_ = on_event;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : settings_.windows) {
      windows_.insert(w.label);
      navigations_.emplace_back(w.label, "lumo://localhost/" + w.url);
    }
  }
  // If on_ready fails or a std::exception is thrown here, run() returns the failure before the
  // loop: queued work is not run and Exit is not reported.
  try {
    on_event_(RunEvent::Ready);
    if (auto r = on_ready(); !r) return r;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // The wait ends with an empty queue only after a quit, so work still queued then is run
      // first: with two tasks left, both run and then the loop ends.
      if (queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // As in a real event loop, work that fails is dropped and the loop goes on.
    try {
      fn();
    } catch (...) {}
  }
  on_event_(RunEvent::Exit);
  return {};
}

bool HeadlessShell::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

Result<void> HeadlessShell::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(label)) return fail("window not found: " + label);
  navigations_.emplace_back(label, url);
  changed_.notify_all();
  return {};
}

void HeadlessShell::emit(const std::string& event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, std::move(payload_json));
  changed_.notify_all();
}

void HeadlessShell::emit_to(const std::string& label, const std::string& event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // An unknown label drops the event silently, where navigate() would fail. The label is not
  // recorded, so events() shows this the same way as an emit() to all.
  if (windows_.count(label)) events_.emplace_back(event, std::move(payload_json));
  changed_.notify_all();
}

void HeadlessShell::emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  document_events_.push_back({document, event, std::move(payload_json)});
  changed_.notify_all();
}

std::vector<HeadlessShell::DocumentEvent> HeadlessShell::document_events() const {
  std::lock_guard lock(mutex_);
  return document_events_;
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

Result<void> HeadlessShell::bring_forward(const std::string& label, const std::string&) {
  std::lock_guard lock(mutex_);
  if (!windows_.count(label)) return fail("window not found");
  ++shown_;  // nothing to raise: counted for tests
  changed_.notify_all();
  return {};
}

Result<nlohmann::json> HeadlessShell::window_call(const std::string& label, const std::string& operation,
                                                  const nlohmann::json&) {
  std::lock_guard lock(mutex_);
  // Answered before the label is checked, so the list can be had with any label. The other
  // operations need a window that is still open, even though settings_ goes on listing closed
  // ones.
  if (operation == "window.list") return nlohmann::json(std::vector<std::string>(windows_.begin(), windows_.end()));
  if (!windows_.count(label)) return fail("window not found");
  for (const auto& w : settings_.windows)
    if (w.label == label && operation == "window.title") return nlohmann::json(w.title);
  return fail("not available without a window");
}

// The handler gets `reply` without a move, so the catch can still answer with an error if the
// handler throws. With no handler set, the call is dropped and gets no reply.
void HeadlessShell::call(IncomingCall call, Reply reply) {
  post([this, call = std::move(call), reply = std::move(reply)]() mutable {
    if (!settings_.on_call) return;
    try {
      settings_.on_call(std::move(call), reply);
    } catch (const std::exception& e) {
      reply(ReplyKind::Err, std::string("the call failed: ") + e.what());
    }
  });
}

void HeadlessShell::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  changed_.notify_all();
}

void HeadlessShell::request_exit() {
  post([this] { begin_exit(); });
}

// The windows are counted when the task runs, not when it is queued, so two closes in a row on two
// windows erase the first and turn the second into an exit. begin_exit() is called after the lock
// is released because it takes mutex_ itself.
void HeadlessShell::close_window(const std::string& label) {
  post([this, label] {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = windows_.size() <= 1;
      if (!last) windows_.erase(label);
    }
    if (last) begin_exit();
  });
}

// Runs only from queued tasks, so exit_raised_ needs no lock; it makes repeated requests raise
// ExitRequested once. The windows are still listed while that handler runs, and a throw from it
// does not stop the quit.
void HeadlessShell::begin_exit() {
  if (exit_raised_) return;
  exit_raised_ = true;
  try {
    on_event_(RunEvent::ExitRequested);
  } catch (...) {}
  std::lock_guard lock(mutex_);
  windows_.clear();
  quit_ = true;
  changed_.notify_all();
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t HeadlessShell::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace lumo::platform
