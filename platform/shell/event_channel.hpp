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
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace lumo::platform {

// What one document may be sent. A page's emit carries at most
// kMaxEventPayloadBytes of JSON (larger ones are refused to the sender); a
// flush takes events up to kMaxTakeBytes of payload, so one batch stays far
// below kMaxDocumentBacklog, the bytes a document may leave unread. A batch
// that would take a document past its backlog is dropped for that document
// alone: it keeps its channel, its listeners and what it made.
inline constexpr std::size_t kMaxEventPayloadBytes = 1u << 20;
inline constexpr std::size_t kMaxTakeBytes = 4u << 20;
inline constexpr std::size_t kMaxDocumentBacklog = 16u << 20;
// Whether a batch of `batch` bytes may join the `queued` bytes a document has
// not taken yet; when not, writes one line to the error stream.
bool admit_batch(std::uint64_t document, std::size_t queued, std::size_t batch);

// Event channels (on WebKitGTK each a socket pair) one view may hold, and
// those of one origin in it: a document opens one, a page asking without
// end gets no more.
inline constexpr std::size_t kMaxChannelsPerView = 64;
inline constexpr std::size_t kMaxChannelsPerOrigin = 16;

// Makes JSON text harmless inside evaluated script: U+2028, U+2029 and "</".
std::string script_safe(std::string json);

// "scheme://authority" of an address, e.g. "http://127.0.0.1:51894".
std::string origin_of(const std::string& url);

class EventChannel {
 public:
  // Any thread. Returns true when the queue was empty, i.e. a flush must be scheduled.
  bool push(std::string event, std::string payload_json, std::optional<std::string> target_label = std::nullopt);
  // Any thread: an event for the listeners of one document only (dropped
  // if it is gone by then).
  bool push_to_document(std::uint64_t document, std::string event, std::string payload_json);
  bool pending() const;

  // UI thread from here on.
  struct Opened {
    std::uint64_t document;  // the shell's handle for the document's transport
    std::string token;       // secret of that document; only it may name it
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
  // Takes up to `max` queued events (and no more than kMaxTakeBytes of
  // payload, but at least one) and builds the batch for each document
  // that listens to some of them. `label_of` names a view's window.
  std::vector<Delivery> take(std::size_t max, const std::function<std::string(std::uint64_t)>& label_of);

  std::size_t documents() const { return documents_.size(); }
  std::size_t listeners() const;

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
  };
  Document* find(std::uint64_t view, const std::string& origin, const std::string& token);

  mutable std::mutex queue_mutex_;
  std::deque<Pending> queue_;
  // UI thread only.
  std::uint64_t next_document_ = 1;
  std::map<std::uint64_t, Document> documents_;
  std::map<std::string, std::uint64_t> by_token_;
};

}  // namespace lumo::platform
