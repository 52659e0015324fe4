#pragma once
// Events from the shell to its pages: queued from any thread, delivered on the
// UI thread in batches, in order.
//
// A listener belongs to exactly one document (a view's top page or one of its
// frames). Each document that wants events opens a channel of its own: the
// web shell gives it a transport that the engine routes to that document
// alone (on WebKitGTK the response stream of the document's own request; on
// WebView2 the frame's own message port), calls `open`, and hands the
// returned token to that document only. Listen and unlisten calls name the
// token; they count only when they come from the same view and origin that
// opened it, so no document can add, remove or hear another's listeners,
// whatever handler ids it sends. When the transport ends (the document was
// navigated, reloaded or removed) the shell calls `close` and its listeners
// go with it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lumo::platform {

// What one document may be sent. A page's emit carries at most
// kMaxEventPayloadBytes of JSON (larger ones are refused to the sender); a
// flush takes events up to kMaxTakeBytes, and a document's batch holds at
// most kMaxTakeBytes of everything it carries (names, payloads, handler ids,
// framing), so one batch stays far below kMaxDocumentBacklog, the bytes a
// document may leave unread. A batch that would take a document, its view or
// the shell past their backlog is dropped for that document alone: it keeps
// its channel, its listeners and what it made.
inline constexpr std::size_t kMaxEventPayloadBytes = 1u << 20;
inline constexpr std::size_t kMaxTakeBytes = 4u << 20;
inline constexpr std::size_t kMaxDocumentBacklog = 16u << 20;
inline constexpr std::size_t kMaxViewBacklog = 32u << 20;
inline constexpr std::size_t kMaxShellBacklog = 64u << 20;
// What one flush builds for all documents together.
inline constexpr std::size_t kMaxFlushBytes = 16u << 20;
// Events waiting to be taken, in bytes (names and payloads): pages may fill
// it up to kMaxPageQueueBytes (an emit beyond is refused to its sender); the
// shell's own events may use the rest.
inline constexpr std::size_t kMaxPageQueueBytes = 32u << 20;
inline constexpr std::size_t kMaxQueueBytes = 64u << 20;
// Listeners a document may hold, and all documents of a view together; an
// event name a page may use.
inline constexpr std::size_t kMaxListenersPerDocument = 1024;
inline constexpr std::size_t kMaxListenersPerView = 8192;
inline constexpr std::size_t kMaxEventNameBytes = 256;

// Bytes not taken yet by a document, by all documents of its view, and by all of the shell's.
struct Backlog {
  std::size_t document = 0, view = 0, shell = 0;
};
// The most a batch may add to `queued`.
std::size_t backlog_room(const Backlog& queued);
// Whether a batch of `batch` bytes may join what is queued; when not, writes
// one line to the error stream (a few a minute at most).
bool admit_batch(std::uint64_t document, const Backlog& queued, std::size_t batch);
inline bool admit_batch(std::uint64_t document, std::size_t queued, std::size_t batch) {
  return admit_batch(document, Backlog{queued, queued, queued}, batch);
}

// Lines about what a page did wrong, written to the error stream: a few a
// minute; the rest are counted and the count told with the next line written.
class LineLimiter {
 public:
  explicit LineLimiter(std::size_t per_minute = 10) : per_minute_(per_minute) {}
  // Any thread. Writes the line as a log note (the program's prefix in front), unless over the rate.
  void write(const std::string& line);

 private:
  std::mutex mutex_;
  std::size_t per_minute_;
  std::deque<std::chrono::steady_clock::time_point> written_;
  std::size_t held_back_ = 0;
};

// Event channels (on WebKitGTK each a socket pair) one view may hold, and
// those of one origin in it: a document opens one, a page asking without
// end gets no more.
inline constexpr std::size_t kMaxChannelsPerView = 64;
inline constexpr std::size_t kMaxChannelsPerOrigin = 16;

class EventChannel {
 public:
  // Any thread. Returns true when the queue was empty, i.e. a flush must be
  // scheduled. Past kMaxQueueBytes the event is dropped (a line on the error stream).
  bool push(std::string event, std::string payload_json, std::optional<std::string> target_label = std::nullopt);
  enum class Pushed { Queued, QueuedFirst, Full };
  // An event a page emits: refused (Full) once the queue holds kMaxPageQueueBytes.
  Pushed push_from_page(std::string event, std::string payload_json, std::optional<std::string> target_label);
  // Any thread: an event for the listeners of one document only (dropped
  // if it is gone by then).
  bool push_to_document(std::uint64_t document, std::string event, std::string payload_json);
  bool pending() const;

  // UI thread from here on.
  struct Opened {
    std::uint64_t document;  // the shell's handle for the document's transport
    std::string token;  // secret of that document; only it may name it
  };
  // A document of `view` whose origin the engine reports as `origin` opened its channel.
  Opened open(std::uint64_t view, std::string origin);
  // Whether the view (and that origin in it) may open one more channel.
  bool may_open(std::uint64_t view, const std::string& origin) const;
  // Its transport ended: the document and its listeners go.
  void close(std::uint64_t document);
  // The view is gone: every document of it goes. Returns their handles.
  std::vector<std::uint64_t> forget_view(std::uint64_t view);

  // The document holding `token`, if the call comes from its view and origin.
  std::optional<std::uint64_t> document_of(std::uint64_t view, const std::string& origin, const std::string& token);

  // A listener of the document holding `token`. Refused unless the call comes
  // from that document's view and origin.
  Result<void> subscribe(std::uint64_t view, const std::string& origin, const std::string& token,
                         const std::string& event, std::uint64_t handler);
  Result<void> unsubscribe(std::uint64_t view, const std::string& origin, const std::string& token,
                           const std::string& event, std::uint64_t handler);

  struct Delivery {
    std::uint64_t document;
    std::string batch;  // one line: [[event, payload, [handler ids]], ...] and "\n"
  };
  // Takes up to `max` queued events and builds the batch for each document
  // that listens to some of them. `label_of` names a view's window; `room`
  // says how many bytes a document may still be given. Building stops before
  // an event that would take a document's batch past kMaxTakeBytes, or all
  // batches past kMaxFlushBytes (that event stays queued for the next take;
  // the first always goes); an event for which a document has no room is
  // dropped for that document.
  std::vector<Delivery> take(std::size_t max, const std::function<std::string(std::uint64_t)>& label_of,
                             const std::function<std::size_t(std::uint64_t)>& room = {});

  std::size_t documents() const { return documents_.size(); }
  std::size_t listeners() const;
  // Whether the document is open.
  bool has(std::uint64_t document) const { return documents_.count(document) > 0; }
  std::size_t queued_bytes() const;

 private:
  struct Pending {
    std::string event, payload;
    std::optional<std::string> target;
    std::optional<std::uint64_t> document;
  };
  struct Document {
    std::uint64_t view;
    std::string origin, token;
    std::map<std::string, std::set<std::uint64_t>> listeners;  // event -> handler ids
    std::size_t listener_count = 0;
  };
  bool push_locked(Pending p, std::size_t limit, bool& first);
  Document* find(std::uint64_t view, const std::string& origin, const std::string& token);

  mutable std::mutex queue_mutex_;
  std::deque<Pending> queue_;
  std::size_t queue_bytes_ = 0;  // names and payloads queued
  // UI thread only.
  std::uint64_t next_document_ = 1;
  std::map<std::uint64_t, Document> documents_;
  std::map<std::string, std::uint64_t> by_token_;
};

}  // namespace lumo::platform
