#pragma once
// An update sink that keeps what the update flows send the pages, from any
// thread, for tests that need no shell.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "updater/flows/update_sink.hpp"

namespace lumo::test {

class RecordingSink {
 public:
  using Event = std::pair<std::string, std::string>;  // (name, payload)

  // A sink that records its events here; stopping the backend and the
  // clean-up before exit are the caller's.
  updater::UpdateSink sink(std::function<void()> stop_backend = {}, std::function<void()> before_exit = {}) {
    return {[this](const std::string& event, std::string payload) { record(event, std::move(payload)); },
            std::move(stop_backend), std::move(before_exit)};
  }

  void record(const std::string& event, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, std::move(payload));
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace lumo::test
