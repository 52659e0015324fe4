#pragma once
// What the update flows do outside the updater: tell the pages, stop the
// backend, clean up before the installer takes over. The assembly points it
// at the shell and the backend; tests record it.
#include <functional>
#include <string>

namespace lumo::updater {

struct UpdateSink {
  // Any thread: one event with a JSON payload to every page; never blocks on
  // the pages.
  std::function<void(const std::string& event, std::string payload_json)> emit;
  // Stops the backend and waits until its ports are free again.
  std::function<void()> stop_backend;
  // Just before the installer hand-off ends the process.
  std::function<void()> before_exit;
};

}  // namespace lumo::updater
