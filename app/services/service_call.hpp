#pragma once
// What every page service shares: one call as its handler sees it, and what
// the services use of the program around them.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/call_table.hpp"
#include "app/services/resource_registry.hpp"
#include "platform/desktop/menus.hpp"

namespace lumo::app {

// What the page services use of the program around them: its windows, event
// delivery to one document, the exit, the UI thread and a worker. The
// assembly gives them all; tests give the few they need.
struct ServiceEnvironment {
  // The native window of a window label (nullptr when there is none).
  std::function<platform::NativeWindow(const std::string& label)> native_window;
  // Every window label, for the application menu.
  std::function<std::vector<std::string>()> window_labels;
  // An event to one document's listeners.
  std::function<void(const DocumentKey&, const std::string& event, std::string payload_json)> emit_to_document;
  // The predefined Quit item.
  std::function<void()> request_exit;
  // The user pressed a key or button in the window a moment ago, and nothing
  // used that input yet; uses it. Empty: no check.
  std::function<bool(const std::string& label)> take_user_input;
  std::string app_name, app_version;
  // Runs `work` off the UI thread; false when it could not be started. With
  // `post_to_ui`, image work goes there; without them it runs in the call.
  std::function<bool(std::function<void()> work)> run_off_ui;
  // Any thread: runs `fn` on the UI thread.
  std::function<void(std::function<void()> fn)> post_to_ui;
};

// A service call's answer: once, on the UI thread, at once or after work
// done off it.
using ServiceAnswer = std::function<void(Result<nlohmann::json>)>;

// One call as its handler sees it. A handler that answers later, after
// work off the UI thread, sets `deferred` and answers through `answer`.
struct ServiceCall {
  const DocumentKey& caller;
  const std::string& window;  // the caller's window label
  nlohmann::json& args;  // the handler may take what it needs out
  const ServiceAnswer* answer = nullptr;  // null: everything in the call
  mutable bool deferred = false;
};

// A service's operations, each handed the service and the call.
template <class Service>
using ServiceOperations = CallTable<Service&, const ServiceCall&>;

// A service's table, filled by each of `fills` in turn.
template <class Service, class... Fill>
ServiceOperations<Service> build_operations(Fill... fills) {
  ServiceOperations<Service> t;
  (fills(t), ...);
  return t;
}

}  // namespace lumo::app
