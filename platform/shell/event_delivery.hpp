#pragma once
// Event delivery: each document's outbox of batches and its transport (the
// frame's message pipe, or a streamed channel), one batch in flight until the
// page acknowledges it, pacing by the shell's timer, navigation holds, and
// the count the exit drain waits on. The event channel decides what each
// document is sent; this carries it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/engine.hpp"
#include "platform/shell/event_channel.hpp"

namespace lumo::platform {

// Events per batch. A page acknowledges at its next animation frame, so a
// burst runs at about one batch per frame: this many keeps it above 50,000
// events a second at 60 Hz, and a page hands them out in a few milliseconds
// (the page side spreads a longer batch over several tasks).
inline constexpr std::size_t kEventsPerFlush = 1000;
// Events emitted while nothing is in flight wait this long, so that a
// handful emitted together go as one batch.
inline constexpr std::chrono::milliseconds kFlushInterval{8};

// What delivery needs of the shell around it. UI thread, except `post`.
struct DeliveryLinks {
  // Any thread: runs `fn` on the UI thread later.
  std::function<void(std::function<void()>)> post;
  // The shell's timer: `tick` about every `interval` until stop_timer.
  std::function<void(std::chrono::milliseconds interval, std::function<void()> tick)> start_timer;
  std::function<void()> stop_timer;
  // The label of the view's window (the target of emit_to).
  std::function<std::string(std::uint64_t view)> label_of;
  // A message may go down the frame's pipe now: the view is there and
  // neither the frame nor the top page above it is between documents.
  std::function<bool(std::uint64_t view, FrameId frame)> may_post;
  // Posts down the frame's pipe; false when the engine refused it.
  std::function<bool(std::uint64_t view, FrameId frame, const std::string& message)> post_message;
  // A document's transport closed: what it made goes with it.
  std::function<void(std::uint64_t document)> document_gone;
};

class EventDelivery {
 public:
  EventDelivery(EventChannel& channel, DeliveryLinks links);

  // Any thread: what is queued goes at the next tick (the timer starts
  // unless it runs).
  void schedule();
  // UI thread from here on. The document's batches go down the frame's pipe.
  void attach_pipe(std::uint64_t document, std::uint64_t view, FrameId frame);
  // The document's batches go down `stream`, after `first_line`; false (and
  // the document closed) when the reader is gone already.
  bool attach_stream(std::uint64_t document, std::uint64_t view, std::unique_ptr<StreamPipe> stream,
                     const std::string& first_line);
  bool has(std::uint64_t document) const { return transports_.count(document) > 0; }
  // The document's batches go down that frame's pipe: only that frame speaks for it.
  bool carried_by(std::uint64_t document, std::uint64_t view, FrameId frame) const;
  // Documents whose batches go down the frame's pipe.
  std::size_t documents_in(std::uint64_t view, FrameId frame) const;
  std::size_t transports() const { return transports_.size(); }

  // The page has handed out `count` batches of the document's.
  void acknowledge(std::uint64_t document, std::uint64_t count);
  // Builds the documents' batches from the channel's queue and sends each
  // document's next one that may go.
  void flush();

  // The document's transport ended: it and its listeners go.
  void close(std::uint64_t document);
  // The frame's new document (or its end) ends the channels it carried.
  void close_frame(std::uint64_t view, FrameId frame);
  // The view's documents all went (a new top document, a lost renderer, the
  // window's end).
  void close_view(std::uint64_t view);
  // The view's streamed channels were cut: what is written to them reaches
  // nobody, and would wait for an acknowledgement that never comes.
  void close_streams(std::uint64_t view);

  // The shell is closing: the timer stops and nothing more is sent.
  void stop();
  // Any thread: nothing is queued, waiting to be sent or unacknowledged.
  bool drained() const { return !channel_.pending() && outstanding_ == 0; }

 private:
  // A document's channel transport and the batches waiting for it.
  struct Transport {
    std::uint64_t view = 0;
    // The frame whose message pipe carries it; a streamed channel has none.
    std::optional<FrameId> frame;
    std::unique_ptr<StreamPipe> stream;
    std::deque<std::string> outbox;  // batches not yet sent
    std::size_t outbox_bytes = 0;
    std::uint64_t sent = 0, acked = 0;
  };
  // Sends the document's next batch unless one is still unacknowledged.
  void send_next(std::uint64_t document);
  bool sendable(const Transport& t) const;
  void count_outstanding();

  EventChannel& channel_;
  DeliveryLinks links_;
  std::map<std::uint64_t, Transport> transports_;  // channel handle -> its transport
  bool timer_ = false;
  bool stopped_ = false;
  // Batches queued or unacknowledged over all documents; read by drained() from any thread.
  std::atomic<std::size_t> outstanding_{0};
};

}  // namespace lumo::platform
