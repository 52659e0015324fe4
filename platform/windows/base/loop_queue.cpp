// A message-only window that runs posted work from the loop.
#include "platform/windows/base/loop_queue.hpp"

#include <utility>
#include <vector>

#include "platform/windows/base/thread_window.hpp"

namespace lumo::platform::windows {
namespace {

constexpr wchar_t kQueueClass[] = L"OrkanoLumoLoopQueue";
constexpr UINT kRunQueued = WM_APP + 1;

}  // namespace

LoopQueue::LoopQueue() { window_ = create_thread_window(kQueueClass, L"", 0, HWND_MESSAGE, &LoopQueue::proc, this); }

LoopQueue::~LoopQueue() {
  if (!window_) return;
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  ::DestroyWindow(window_);
}

void LoopQueue::post(std::function<void()> fn) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++next_;
    queued_.emplace_back(number, std::move(fn));
  }
  // Each piece of work has a message of its own, carrying its number. A post
  // the system refuses (a full queue) leaves its work to the next message.
  if (window_) ::PostMessageW(window_, kRunQueued, static_cast<WPARAM>(number), 0);
}

void LoopQueue::clear() {
  std::deque<std::pair<std::uint64_t, std::function<void()>>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queued_);
}

LRESULT CALLBACK LoopQueue::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<LoopQueue*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == kRunQueued) {
    // The work up to this message's number: what was posted later, also
    // from the work run here, waits for its own message.
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      while (!self->queued_.empty() && self->queued_.front().first <= static_cast<std::uint64_t>(wp)) {
        batch.push_back(std::move(self->queued_.front().second));
        self->queued_.pop_front();
      }
    }
    // The owner may go while its work runs: nothing of it is touched after.
    for (auto& fn : batch) fn();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace lumo::platform::windows
