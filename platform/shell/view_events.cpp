// What the engine reports of a view, each report handed to the core's
// decision inside a guard.
#include "platform/shell/shell_core.hpp"

namespace lumo::platform {

// What the engine reports of one view; nothing it lets out goes back into the engine.
ViewEvents ShellCore::view_events(std::uint64_t id) {
  ViewEvents events;
  // A check that fails refuses: the top window stays where it is.
  events.navigation_allowed = [this, id](const NavigationRequest& request) {
    bool allowed = false;
    guarded("a navigation's check", [&] { allowed = allow_navigation(id, request); });
    return allowed;
  };
  // Both are handled from the loop: the system's handler may take its time,
  // and a view is not closed or made inside its own engine's handler.
  events.new_window_requested = [this, id](const NewWindowRequest& request) {
    guarded("a new window", [&] { post([this, id, request] { open_new_window(id, request); }); });
  };
  // Menu accelerators work in the page as they do in the window.
  events.key_pressed = [this, id](const KeyPress& key) {
    bool taken = false;
    guarded("a key", [&] {
      if (Window* w = find(id)) taken = w->host->run_accelerator(key);
    });
    return taken;
  };
  events.process_failed = [this, id](ProcessFailure kind) {
    guarded("a process failure", [&] { post([this, id, kind] { on_process_failed(id, kind); }); });
  };
  // From the loop: the engine is still deciding about the navigation.
  events.requests_stopped = [this, id] {
    guarded("stopped requests", [&] { post([this, id] { streams_lost(id); }); });
  };
  events.navigation_starting = [this, id](FrameId frame, NavigationId navigation) {
    guarded("a navigation", [&] {
      if (Frame* f = find_frame(id, frame)) f->navigating.insert(navigation);
      if (Window* w = find(id); w && frame == kTopFrame && !w->allowed.empty())
        w->top_navigations[navigation] = std::exchange(w->allowed, {});
    });
  };
  events.document_committed = [this, id](FrameId frame, NavigationId navigation) {
    guarded("a new document", [&] {
      if (Frame* f = find_frame(id, frame)) f->navigating.erase(navigation);
      if (Window* w = find(id); w && frame == kTopFrame) {
        const auto it = w->top_navigations.find(navigation);
        if (it != w->top_navigations.end()) {
          w->address = it->second;
          w->top_navigations.erase(it);
        }
      }
      // A new top document takes its frames with it; a frame's new document
      // ends only that frame's channels. Each new document opens its own.
      if (frame == kTopFrame) delivery_.close_view(id);
      else delivery_.close_frame(id, frame);
      delivery_.schedule();  // another navigation may have been holding the rest
    });
  };
  events.navigation_completed = [this, id](FrameId frame, NavigationId navigation) {
    guarded("a navigation's end", [&] {
      // Ended without a new document (cancelled, replaced, a download): the
      // documents there stay, and get what was held for them.
      if (Window* w = find(id); w && frame == kTopFrame) w->top_navigations.erase(navigation);
      if (Frame* f = find_frame(id, frame); f && f->navigating.erase(navigation)) delivery_.schedule();
    });
  };
  events.frame_created = [this, id](FrameId frame) {
    guarded("a new frame", [&] {
      if (Window* w = find(id)) w->frames.try_emplace(frame);
    });
  };
  events.frame_destroyed = [this, id](FrameId frame) {
    guarded("a frame's end", [&] {
      delivery_.close_frame(id, frame);
      if (Window* w = find(id); w && frame != kTopFrame) w->frames.erase(frame);
    });
  };
  events.max_message_bytes = kMaxMessageBytes;
  events.web_message = [this, id](FrameId frame, const std::string& source, const std::string& json) {
    guarded("a page's message", [&] { on_web_message(id, frame, source, json); });
  };
  // Who may call what is known from the head: a refused or unknown call's
  // body, and one over its command's limit, is not read.
  events.admit_request = [this, id](const ResourceRequest& head) {
    BodyAdmission admission;
    guarded("a request's admission", [&] { admission = admit_request(id, head); });
    return admission;
  };
  events.resource_requested = [this, id](ResourceRequest request, Respond respond, OpenStream stream) {
    serve_guarded(id, std::move(request), std::move(respond), stream);
  };
  return events;
}

}  // namespace lumo::platform
