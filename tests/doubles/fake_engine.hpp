#pragma once
// A scripted stand-in for the web engine: views that navigate only when told,
// requests with headers and bodies that the test sends (answered at once,
// later, or with a stream where the test lets the engine stream), child
// frames the test adds, navigates and removes, web messages sent from a frame
// with the address the engine would report, and every message the shell
// posts, by frame. It decides nothing.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shell/engine.hpp"

namespace lumo::shelltest {

using lumo::platform::Bounds;
using lumo::platform::EngineError;
using lumo::platform::EngineOptions;
using lumo::platform::FrameId;
using lumo::platform::kTopFrame;
using lumo::platform::NavigationId;
using lumo::platform::ResourceRequest;
using lumo::platform::ResourceResponse;
using lumo::platform::ViewEvents;
using lumo::platform::ViewSettings;

// One streamed answer as the reading document sees it.
struct FakeStream {
  ResourceResponse head;
  std::string received;  // everything written, in order
  bool closed = false;  // the shell ended the answer
  bool reader_gone = false;
  std::function<void()> hang_up;  // the document goes: tell the shell
  // The lines written so far.
  std::vector<std::string> lines() const;
};

// Orders what the scripted host and engine saw happen, across both.
inline std::uint64_t fake_step() {
  static std::atomic<std::uint64_t> steps{0};
  return ++steps;
}

// One view as the test sees it; outlives the view object the shell owns.
struct FakeViewState {
  void* window = nullptr;
  ViewSettings settings;
  ViewEvents events;
  std::vector<std::string> navigations;
  std::vector<std::uint64_t> navigated_at;  // fake_step() of each navigation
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
  std::optional<Bounds> bounds;
  int devtools = 0;
  int focused = 0;  // focus() calls
  int reloads = 0;
  std::vector<std::string> scripts;  // run in the top document, in order
  bool closed = false;
  bool can_stream = false;  // requests may be answered with a stream
  std::vector<std::shared_ptr<FakeStream>> streams;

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
  // The engine asks before a navigation of `frame` to `uri` starts; a
  // navigation allowed is started (reported and numbered), one refused is not.
  // `user` says the user's input caused it.
  bool navigation_to(const std::string& uri, FrameId frame = kTopFrame, bool user = false) {
    if (events.navigation_allowed && !events.navigation_allowed({frame, uri, user, top_address, {}})) return false;
    navigation_starting(frame);
    return true;
  }
  // A document asks for a new window; `source` is the asking document's
  // address as the engine reports it.
  void new_window(const std::string& uri, bool user, const std::string& source) {
    events.new_window_requested({uri, user, source});
  }
  // The top document's address as the engine would report it with a navigation.
  std::string top_address;
  // `source` is the sending document's address, as the engine reports it.
  void message(FrameId frame, const std::string& source, const std::string& json) {
    events.web_message(frame, source, json);
  }
  // The answer lands in the slot; a streamed answer is the last of `streams`.
  // As the engines do, the core is asked with the request's head first, and
  // no more of the body is handed over than it admits.
  std::shared_ptr<std::optional<ResourceResponse>> request(ResourceRequest r);
  // What the core admitted of the last request's body, and the body bytes
  // handed over so far (what an engine would have read).
  std::size_t last_admitted = 0;
  std::size_t body_bytes_read = 0;
};

class FakeEngine final : public lumo::platform::Engine {
 public:
  // How completions reach the UI thread later (the shell's post).
  std::function<void(std::function<void()>)> post;
  std::optional<EngineError> start_error;  // start() fails with this
  std::optional<EngineError> view_error;  // views fail with this
  bool can_stream = false;  // its views' requests may be streamed
  bool views_at_once = false;  // views come inside create_view (WebKitGTK), not later
  std::optional<EngineOptions> options;
  std::vector<std::shared_ptr<FakeViewState>> views;
  // wait_for_exit: each deadline it was given, when it was asked, whether
  // every view was closed by then, and what it answers.
  struct ExitWait {
    std::chrono::steady_clock::time_point asked, deadline;
    bool views_closed;
  };
  std::vector<ExitWait> exit_waits;
  bool exits_in_time = true;

  std::optional<EngineError> start(const EngineOptions& o) override {
    options = o;
    return start_error;
  }

  void create_view(void* window, const ViewSettings& settings, ViewEvents events, ViewDone done) override;
  bool wait_for_exit(std::chrono::steady_clock::time_point deadline) override {
    bool closed = true;
    for (const auto& v : views) closed = closed && v->closed;
    exit_waits.push_back({std::chrono::steady_clock::now(), deadline, closed});
    return exits_in_time;
  }
};

}  // namespace lumo::shelltest
