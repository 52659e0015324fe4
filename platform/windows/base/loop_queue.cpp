// A message-only window that runs posted work from the loop.
#include "platform/windows/base/loop_queue.hpp"

#include <utility>

#include "platform/windows/base/thread_window.hpp"

namespace lumo::platform::windows {
namespace {

constexpr wchar_t kQueueClass[] = L"OrkanoLumoLoopQueue";
constexpr UINT kRunQueued = WM_APP + 1;

}  // namespace

LoopQueue::LoopQueue() {
  window_ = create_thread_window(kQueueClass, L"", 0, HWND_MESSAGE, &LoopQueue::proc, this);
}

LoopQueue::~LoopQueue() {
  if (!window_) return;
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  ::DestroyWindow(window_);
}

void LoopQueue::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(fn));
  }
  // A post the system refuses (a full queue) leaves its work for the next turn.
  if (window_) ::PostMessageW(window_, kRunQueued, 0, 0);
}

void LoopQueue::clear() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(queued_);
}

LRESULT CALLBACK LoopQueue::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<LoopQueue*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && msg == kRunQueued) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queued_);
    }
    // The owner may go while its work runs: nothing of it is touched after.
    for (auto& fn : batch) fn();
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace lumo::platform::windows
