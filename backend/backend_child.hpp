#pragma once
// The running backend, held once and killed at most once.
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/base/process.hpp"

namespace lumo::backend {

inline constexpr std::chrono::milliseconds kStopSettle{500};

class BackendChild {
 public:
  // Stores the handle; one already present is released without a kill.
  void store(std::unique_ptr<platform::ChildHandle> child);
  // Takes the handle out and kills the backend, under the lock. The kill's
  // outcome is dropped. Returns whether there was a handle.
  bool take_and_kill();
  bool holds() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<platform::ChildHandle> child_;
};

// Take-and-kill, then a settle wait after the lock is released (also when
// there was nothing to kill).
void stop_backend(BackendChild& backend, std::chrono::milliseconds settle = kStopSettle);

}  // namespace lumo::backend
