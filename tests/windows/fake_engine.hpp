#pragma once
// A scripted stand-in for the web engine: views that navigate only when told,
// requests with headers and bodies that the test sends, answers that may come
// later, script completions the test releases. It decides nothing.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/engine.hpp"

namespace lumo::wintest {

using lumo::platform::windows::EngineError;
using lumo::platform::windows::EngineOptions;
using lumo::platform::windows::ResourceRequest;
using lumo::platform::windows::ResourceResponse;
using lumo::platform::windows::ViewEvents;
using lumo::platform::windows::ViewSettings;

// One view as the test sees it; outlives the view object the shell owns.
struct FakeViewState {
  HWND window = nullptr;
  ViewSettings settings;
  ViewEvents events;
  std::vector<std::string> navigations;
  struct Script {
    std::string text;
    std::function<void()> done;
  };
  std::deque<Script> scripts;  // sent, not yet completed
  std::vector<std::string> completed;
  std::optional<RECT> bounds;
  int devtools = 0;
  bool closed = false;
  bool auto_complete = false;  // scripts complete as soon as they are sent

  // The page side: a new document, a request (answer lands in the slot).
  void commit(const std::string& uri) { events.document_committed(uri); }
  std::shared_ptr<std::optional<ResourceResponse>> request(ResourceRequest r) {
    auto slot = std::make_shared<std::optional<ResourceResponse>>();
    events.resource_requested(std::move(r), [slot](ResourceResponse answer) {
      if (*slot) throw std::logic_error("answered twice");
      *slot = std::move(answer);
    });
    return slot;
  }
  // Completes the oldest script still running in the page.
  bool complete_one() {
    if (scripts.empty()) return false;
    auto s = std::move(scripts.front());
    scripts.pop_front();
    completed.push_back(s.text);
    if (s.done) s.done();
    return true;
  }
};

class FakeEngine final : public lumo::platform::windows::Engine {
 public:
  // How completions reach the UI thread later (the shell's post).
  std::function<void(std::function<void()>)> post;
  std::optional<EngineError> start_error;  // start() fails with this
  std::optional<EngineError> view_error;   // views fail with this
  std::optional<EngineOptions> options;
  std::vector<std::shared_ptr<FakeViewState>> views;

  std::optional<EngineError> start(const EngineOptions& o) override {
    options = o;
    return start_error;
  }

  void create_view(HWND window, const ViewSettings& settings, ViewEvents events, ViewDone done) override;
};

}  // namespace lumo::wintest
