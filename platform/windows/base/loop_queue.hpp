#pragma once
// Work run later on the message loop of the thread that made the queue: the
// shell's posts, the engine's deferred steps, menu and tray choices.
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace lumo::platform::windows {

class LoopQueue {
 public:
  LoopQueue();
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // From any thread. Runs after the message being handled, in the order
  // posted; work posted while earlier work runs waits for a turn of its own,
  // so other messages are handled in between.
  void post(std::function<void()> fn);
  // Drops what has not run yet (before what it holds must go).
  void clear();
  bool ready() const { return window_ != nullptr; }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  HWND window_ = nullptr;
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queued_;  // by number, each told in its message
};

}  // namespace lumo::platform::windows
