/*
 * Guards one process handle with a mutex, so that of several threads stopping the backend at once
 * a single one gets to kill it.
 */
#include "backend/backend_child.hpp"

#include <thread>

namespace lumo::backend {

void BackendChild::store(std::unique_ptr<platform::ChildHandle> child) {
  std::lock_guard lock(mutex_);
  child_ = std::move(child);
}

bool BackendChild::take_and_kill() {
  std::lock_guard lock(mutex_);
  // The move leaves child_ null, so a second call returns false.
  auto child = std::move(child_);
  if (!child) return false;
  (void)child->kill();
  return true;
}

bool BackendChild::holds() const {
  std::lock_guard lock(mutex_);
  return child_ != nullptr;
}

void stop_backend(BackendChild& backend, std::chrono::milliseconds settle) {
  backend.take_and_kill();
  std::this_thread::sleep_for(settle);
}

}  // namespace lumo::backend
