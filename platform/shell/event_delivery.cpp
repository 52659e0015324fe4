// Event delivery: outboxes, both transports, acknowledgements and pacing.
#include "platform/shell/event_delivery.hpp"

#include <algorithm>
#include <vector>

namespace lumo::platform {

EventDelivery::EventDelivery(EventChannel& channel, DeliveryLinks links)
    : channel_(channel), links_(std::move(links)) {}

// Any thread.
void EventDelivery::schedule() {
  links_.post([this] {
    if (timer_ || stopped_) return;
    timer_ = true;
    links_.start_timer(kFlushInterval, [this] { flush(); });
  });
}

void EventDelivery::attach_pipe(std::uint64_t document, std::uint64_t view, FrameId frame) {
  Transport& t = transports_[document];
  t.view = view;
  t.frame = frame;
}

bool EventDelivery::attach_stream(std::uint64_t document, std::uint64_t view, std::unique_ptr<StreamPipe> stream,
                                  const std::string& first_line) {
  Transport& t = transports_[document];
  t.view = view;
  t.stream = std::move(stream);
  if (t.stream->write(first_line)) return true;
  close(document);
  return false;
}

bool EventDelivery::carried_by(std::uint64_t document, std::uint64_t view, FrameId frame) const {
  const auto it = transports_.find(document);
  return it != transports_.end() && it->second.view == view && it->second.frame == frame;
}

std::size_t EventDelivery::documents_in(std::uint64_t view, FrameId frame) const {
  return std::count_if(transports_.begin(), transports_.end(),
                       [&](const auto& e) { return e.second.view == view && e.second.frame == frame; });
}

void EventDelivery::close_view(std::uint64_t view) {
  for (const auto document : channel_.forget_view(view)) {
    transports_.erase(document);
    if (links_.document_gone) links_.document_gone(document);
  }
  count_outstanding();
}

void EventDelivery::close_streams(std::uint64_t view) {
  std::vector<std::uint64_t> lost;
  for (const auto& [document, t] : transports_)
    if (t.view == view && t.stream) lost.push_back(document);
  for (const auto document : lost) close(document);
}

void EventDelivery::close_frame(std::uint64_t view, FrameId frame) {
  std::vector<std::uint64_t> ended;
  for (const auto& [document, t] : transports_)
    if (t.view == view && t.frame == frame) ended.push_back(document);
  for (const auto document : ended) close(document);
}

void EventDelivery::close(std::uint64_t document) {
  const auto it = transports_.find(document);
  if (it == transports_.end()) return;
  transports_.erase(it);
  channel_.close(document);
  count_outstanding();
  // What the document made (menus, tray icons, images) goes with it.
  if (links_.document_gone) links_.document_gone(document);
}

void EventDelivery::count_outstanding() {
  std::size_t n = 0;
  for (const auto& [document, t] : transports_) n += t.outbox.size() + (t.sent - t.acked);
  outstanding_ = n;
}

void EventDelivery::stop() {
  stopped_ = true;
  if (timer_) links_.stop_timer();
  timer_ = false;
}

bool EventDelivery::sendable(const Transport& t) const {
  if (t.outbox.empty() || t.acked < t.sent) return false;
  return !t.frame || links_.may_post(t.view, *t.frame);
}

void EventDelivery::flush() {
  // Every document gets its own queue: one that is slow to acknowledge (or
  // never does) holds up its own events only.
  const auto backlog = [this](std::uint64_t document) {
    Backlog b;
    const auto it = transports_.find(document);
    for (const auto& [id, t] : transports_) {
      b.shell += t.outbox_bytes;
      if (it != transports_.end() && t.view == it->second.view) b.view += t.outbox_bytes;
    }
    if (it != transports_.end()) b.document = it->second.outbox_bytes;
    return b;
  };
  auto deliveries = channel_.take(kEventsPerFlush, links_.label_of,
                                  [&backlog](std::uint64_t document) { return backlog_room(backlog(document)); });
  for (auto& d : deliveries) {
    const auto it = transports_.find(d.document);
    if (it == transports_.end()) continue;
    Transport& t = it->second;
    if (t.frame) {
      if (!d.batch.empty() && d.batch.back() == '\n') d.batch.pop_back();
      // The handle rides along, so a message that reaches a later document of
      // the frame is recognised there as not its own.
      d.batch = "{\"document\":" + std::to_string(d.document) + ",\"batch\":" + d.batch + "}";
    }
    // A document that takes nothing loses these events, not its channel.
    if (!admit_batch(d.document, backlog(d.document), d.batch.size())) continue;
    t.outbox_bytes += d.batch.size();
    t.outbox.push_back(std::move(d.batch));
  }
  std::vector<std::uint64_t> documents;
  for (const auto& [document, t] : transports_) documents.push_back(document);
  for (const auto document : documents) send_next(document);
  count_outstanding();
  // A document still waiting to acknowledge resumes the timer when it does,
  // one held by a navigation when that ends.
  const bool more =
      std::any_of(transports_.begin(), transports_.end(), [this](const auto& e) { return sendable(e.second); });
  if (channel_.pending() || more) return;
  links_.stop_timer();
  timer_ = false;
}

void EventDelivery::send_next(std::uint64_t document) {
  const auto it = transports_.find(document);
  if (it == transports_.end() || !sendable(it->second)) return;
  Transport& t = it->second;
  std::string message = std::move(t.outbox.front());
  t.outbox.pop_front();
  t.outbox_bytes -= message.size();
  ++t.sent;
  if (t.stream) {
    // The reader is gone: so is the document.
    if (!t.stream->write(message)) close(document);
    return;
  }
  // Refused by the engine: the batch is lost, as one for a document that went
  // is; nothing waits on it.
  if (!links_.post_message(t.view, *t.frame, message)) ++t.acked;
}

void EventDelivery::acknowledge(std::uint64_t document, std::uint64_t count) {
  const auto it = transports_.find(document);
  if (it == transports_.end()) return;
  Transport& t = it->second;
  t.acked = std::max(t.acked, std::min(count, t.sent));
  count_outstanding();
  // The page has handed out all it was sent (and painted since): its next
  // batch goes at once, from the loop (not inside the engine's handler),
  // not with the timer.
  if (t.acked == t.sent && (!t.outbox.empty() || channel_.pending()))
    links_.post([this] {
      if (!stopped_) flush();
    });
}

}  // namespace lumo::platform
