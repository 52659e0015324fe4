// Events to pages, the core's side: what is emitted goes into the event
// channel, and its delivery is told what the windows know (labels, frames
// between documents, the engine's pipes, documents gone).
#include "platform/shell/shell_core.hpp"

namespace lumo::platform {
namespace {

// Run in the top document, in the shell's own script world, when the page's
// streamed channels were cut while its documents stayed: every document of
// the page hears it from the top window, which a frame cannot pose as, and
// its bridge opens a new channel (a few a second at most) with its listeners.
constexpr char kStreamsLostScript[] =
    "(function tell(w) {"
    " try { w.postMessage({ lumoChannelLost: true }, '*'); } catch (e) {}"
    " for (let i = 0; i < w.frames.length; i++) tell(w.frames[i]);"
    "})(window);";

}  // namespace

DeliveryLinks ShellCore::delivery_links() {
  DeliveryLinks links;
  links.post = [this](std::function<void()> fn) { post(std::move(fn)); };
  links.start_timer = [this](std::chrono::milliseconds interval, std::function<void()> tick) {
    host_->start_timer(interval, [this, tick = std::move(tick)] { guarded("an event flush", tick); });
  };
  links.stop_timer = [this] { host_->stop_timer(); };
  links.label_of = [this](std::uint64_t view) { return label_of(view); };
  links.may_post = [this](std::uint64_t view, FrameId frame) {
    const Window* w = find(view);
    return w && w->view && !held(*w, frame);
  };
  links.post_message = [this](std::uint64_t view, FrameId frame, const std::string& message) {
    Window* w = find(view);
    return w && w->view && w->view->post_web_message(frame, message);
  };
  links.document_gone = [this](std::uint64_t document) {
    if (settings_.on_document_gone) settings_.on_document_gone(document);
  };
  return links;
}

void ShellCore::emit(const std::string& event, std::string payload_json) {
  if (channel_.push(event, std::move(payload_json))) delivery_.schedule();
}

void ShellCore::emit_to(const std::string& label, const std::string& event, std::string payload_json) {
  if (channel_.push(event, std::move(payload_json), label)) delivery_.schedule();
}

Result<void> ShellCore::emit_from_page(const std::string& event, std::string payload_json,
                                       const std::optional<std::string>& target) {
  switch (channel_.push_from_page(event, std::move(payload_json), target)) {
    case EventChannel::Pushed::Full:
      return fail("the shell's queue of events holds " + std::to_string(kMaxPageQueueBytes) +
                  " bytes from pages, as much as it takes; try again later");
    case EventChannel::Pushed::QueuedFirst: delivery_.schedule(); return {};
    case EventChannel::Pushed::Queued: return {};
  }
  return {};
}

Result<void> ShellCore::subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                  const std::string& event, std::uint64_t handler) {
  return channel_.subscribe(view, origin, channel, event, handler);
}

Result<void> ShellCore::unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                                    const std::string& event, std::uint64_t handler) {
  return channel_.unsubscribe(view, origin, channel, event, handler);
}

void ShellCore::emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) {
  if (!delivery_.has(document)) return;
  if (channel_.push_to_document(document, event, std::move(payload_json))) delivery_.schedule();
}

void ShellCore::streams_lost(std::uint64_t view) {
  Window* w = find(view);
  if (!w || !w->view || cleaned_) return;
  delivery_.close_streams(view);
  w->view->run_script(kStreamsLostScript);
}

bool ShellCore::held(const Window& w, FrameId frame) {
  const auto busy = [&w](FrameId f) {
    const auto it = w.frames.find(f);
    return it != w.frames.end() && !it->second.navigating.empty();
  };
  return busy(frame) || (frame != kTopFrame && busy(kTopFrame));
}

}  // namespace lumo::platform
