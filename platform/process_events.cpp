/*
 * Hands process events from pushing threads to a blocking reader, in push order, under one mutex.
 */
#include "platform/process_events.hpp"

namespace lumo::platform {

std::optional<ProcessEvent> ProcessEventQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
  // Events queued before close still come out; nullopt means closed and drained.
  if (queue_.empty()) return std::nullopt;
  ProcessEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

void ProcessEventQueue::push(ProcessEvent e) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(e));
  ready_.notify_one();
}

void ProcessEventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

}  // namespace lumo::platform
