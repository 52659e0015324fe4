/*
 * Passes a child's events from push to next under one mutex, with one condition for waiting events
 * and one for free room.
 */
#include "platform/base/process_events.hpp"

namespace lumo::platform {

std::pair<std::shared_ptr<ProcessEventQueue>, std::shared_ptr<ProcessEvents>> ProcessEventQueue::make() {
  auto queue = std::make_shared<ProcessEventQueue>();
  // The deleter owns a reference to the queue, so releasing the stream abandons the queue but does
  // not destroy it under a reader still pushing.
  std::shared_ptr<ProcessEvents> stream(queue.get(), [queue](ProcessEvents*) mutable {
    queue->abandon();
    queue.reset();
  });
  return {std::move(queue), std::move(stream)};
}

std::optional<ProcessEvent> ProcessEventQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
  // Events queued before close are still handed out first.
  if (queue_.empty()) return std::nullopt;
  ProcessEvent e = std::move(queue_.front());
  queue_.pop_front();
  const bool was_full = queued_bytes_ >= kMaxQueuedBytes;
  queued_bytes_ -= weight(e);
  if (was_full && queued_bytes_ < kMaxQueuedBytes) room_.notify_all();
  return e;
}

void ProcessEventQueue::push(ProcessEvent e) {
  std::unique_lock lock(mutex_);
  // Tested before adding, so one event may carry the total past the limit.
  room_.wait(lock, [this] { return queued_bytes_ < kMaxQueuedBytes || abandoned_; });
  if (abandoned_) return;
  queued_bytes_ += weight(e);
  queue_.push_back(std::move(e));
  ready_.notify_one();
}

void ProcessEventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

void ProcessEventQueue::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  room_.notify_all();
}

}  // namespace lumo::platform
