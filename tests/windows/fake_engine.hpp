#pragma once
// A scripted stand-in for the web engine: views that navigate only when told,
// requests with headers and bodies that the test sends, answers that may come
// later, child frames the test adds, navigates and removes, web messages sent
// from a frame with the address the engine would report, and every message
// the shell posts, by frame. It decides nothing.
#include <deque>
#include <map>
#include <set>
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
using lumo::platform::windows::FrameId;
using lumo::platform::windows::kTopFrame;
using lumo::platform::windows::NavigationId;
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
  struct Posted {
    FrameId frame;
    std::string json;
  };
  std::vector<Posted> posted;  // what the shell posted, to which frame, in order
  // Runs for each posted message (the test's stand-in for the page's bridge).
  std::function<void(const Posted&)> on_post;
  std::set<FrameId> frames;  // child frames alive
  FrameId next_frame = 1;
  std::map<FrameId, NavigationId> latest_navigation;
  NavigationId next_navigation = 1;
  std::optional<RECT> bounds;
  int devtools = 0;
  int focused = 0;  // focus() calls
  bool closed = false;

  // The page side: navigations, frames, messages, requests (answer lands in the slot).
  // A navigation of the frame starts; commit() and complete() name the
  // frame's latest one unless told which.
  NavigationId navigation_starting(FrameId frame = kTopFrame) {
    const NavigationId id = next_navigation++;
    latest_navigation[frame] = id;
    events.navigation_starting(frame, id);
    return id;
  }
  void commit(FrameId frame = kTopFrame) { events.document_committed(frame, latest_navigation[frame]); }
  void complete(FrameId frame = kTopFrame, std::optional<NavigationId> navigation = std::nullopt) {
    events.navigation_completed(frame, navigation.value_or(latest_navigation[frame]));
  }
  FrameId add_frame() {
    const FrameId id = next_frame++;
    frames.insert(id);
    events.frame_created(id);
    return id;
  }
  void remove_frame(FrameId frame) {
    frames.erase(frame);
    events.frame_destroyed(frame);
  }
  // `source` is the sending document's address, as the engine reports it.
  void message(FrameId frame, const std::string& source, const std::string& json) {
    events.web_message(frame, source, json);
  }
  std::shared_ptr<std::optional<ResourceResponse>> request(ResourceRequest r) {
    auto slot = std::make_shared<std::optional<ResourceResponse>>();
    events.resource_requested(std::move(r), [slot](ResourceResponse answer) {
      if (*slot) throw std::logic_error("answered twice");
      *slot = std::move(answer);
    });
    return slot;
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
