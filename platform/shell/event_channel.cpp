/*
 * Holds events pushed from any thread in a queue guarded by a mutex, and keeps a register of
 * documents and their listeners that only the UI thread touches. A push adds an event if the byte
 * limit allows and reports whether the queue was empty; `take` then moves events out, matches them
 * against the register and returns one JSON line per listening document. `queue_bytes_` ties the
 * two ends together: pushes raise it, and `take` lowers it only for events it has used up. The
 * backlog functions keep no state of their own and judge a finished batch from counts the caller
 * supplies.
 */
#include "platform/shell/event_channel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/base/system.hpp"

namespace lumo::platform {

namespace {
// One limiter serves the whole process, so dropped batches and dropped events share the same ten
// lines a minute.
LineLimiter& backlog_lines() {
  static LineLimiter lines;
  return lines;
}
// Pushing and taking must measure an event the same way, or `queue_bytes_` would drift. The target
// label is not counted.
std::size_t event_bytes(const std::string& event, const std::string& payload) { return event.size() + payload.size(); }
}  // namespace

// The window slides: `written_` holds the times of the lines of the last minute, oldest in front.
// With ten per minute, an eleventh line inside 60 seconds is only counted, and the next one let
// through ends in "(and 1 more such lines not written)".
void LineLimiter::write(const std::string& line) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!written_.empty() && now - written_.front() >= std::chrono::minutes(1)) written_.pop_front();
    if (written_.size() >= per_minute_) {
      ++held_back_;
      return;
    }
    written_.push_back(now);
    text = std::string(platform::kLogPrefix) + line;
    if (held_back_ > 0)
      text += " (and " + std::to_string(std::exchange(held_back_, 0)) + " more such lines not written)";
  }
  // Written after the block has released `mutex_`, so slow output does not hold up other threads
  // at this lock.
  platform::log_line(text);
}

// The tightest of the three limits wins. With 10 MiB queued for the document, 30 for the view and
// 40 for the shell, 6, 2 and 24 MiB are left, so the room is 2 MiB.
std::size_t backlog_room(const Backlog& q) {
  // The sizes are unsigned: without the test, a count past its limit would wrap round to an
  // enormous room.
  const auto left = [](std::size_t limit, std::size_t used) { return used >= limit ? 0 : limit - used; };
  return std::min(
      {left(kMaxDocumentBacklog, q.document), left(kMaxViewBacklog, q.view), left(kMaxShellBacklog, q.shell)});
}

// Only compares; adding an admitted batch to the counts is left to the caller. A batch that fills
// the room exactly is admitted.
bool admit_batch(std::uint64_t document, const Backlog& queued, std::size_t batch) {
  if (batch <= backlog_room(queued)) return true;
  backlog_lines().write("dropped " + std::to_string(batch) + " bytes of events for document " +
                        std::to_string(document) + ", which has " + std::to_string(queued.document) +
                        " bytes not taken yet (its window " + std::to_string(queued.view) + ", the shell " +
                        std::to_string(queued.shell) + ")");
  return false;
}

// `open` does not ask this itself, so the question has to come before it. Channels of the same
// origin in other views do not count.
bool EventChannel::may_open(std::uint64_t view, const std::string& origin) const {
  std::size_t in_view = 0, of_origin = 0;
  for (const auto& [id, doc] : documents_) {
    if (doc.view != view) continue;
    ++in_view;
    if (doc.origin == origin) ++of_origin;
  }
  return in_view < kMaxChannelsPerView && of_origin < kMaxChannelsPerOrigin;
}

// The caller must hold `queue_mutex_`. A refusal changes nothing and leaves `first` as it was.
bool EventChannel::push_locked(Pending p, std::size_t limit, bool& first) {
  const std::size_t bytes = event_bytes(p.event, p.payload);
  if (queue_bytes_ + bytes > limit) return false;
  // Read before the event is added. Events left behind by a `take` keep the queue non-empty, so
  // later pushes report false; whoever takes has to look at `pending` to carry on.
  first = queue_.empty();
  queue_bytes_ += bytes;
  queue_.push_back(std::move(p));
  return true;
}

// False covers both an event queued behind others and a dropped one; neither calls for a new
// flush.
bool EventChannel::push(std::string event, std::string payload_json, std::optional<std::string> target_label) {
  bool first = false;
  std::lock_guard lock(queue_mutex_);
  if (!push_locked({std::move(event), std::move(payload_json), std::move(target_label), std::nullopt}, kMaxQueueBytes,
                   first))
    backlog_lines().write("dropped an event: the queue of events holds " + std::to_string(queue_bytes_) + " bytes");
  return first;
}

// The page limit is held against everything queued, the shell's own events included. No line is
// logged here, because the caller learns of the refusal from `Full`.
EventChannel::Pushed EventChannel::push_from_page(std::string event, std::string payload_json,
                                                  std::optional<std::string> target_label) {
  bool first = false;
  std::lock_guard lock(queue_mutex_);
  if (!push_locked({std::move(event), std::move(payload_json), std::move(target_label), std::nullopt},
                   kMaxPageQueueBytes, first))
    return Pushed::Full;
  return first ? Pushed::QueuedFirst : Pushed::Queued;
}

// Whether the document exists is not checked, since the register belongs to the UI thread; `take`
// matches the id. Ids are not reused, so a late event cannot reach a newer document.
bool EventChannel::push_to_document(std::uint64_t document, std::string event, std::string payload_json) {
  bool first = false;
  std::lock_guard lock(queue_mutex_);
  if (!push_locked({std::move(event), std::move(payload_json), std::nullopt, document}, kMaxQueueBytes, first))
    backlog_lines().write("dropped an event: the queue of events holds " + std::to_string(queue_bytes_) + " bytes");
  return first;
}

std::size_t EventChannel::queued_bytes() const {
  std::lock_guard lock(queue_mutex_);
  return queue_bytes_;
}

std::optional<std::uint64_t> EventChannel::document_of(std::uint64_t view, const std::string& origin,
                                                       const std::string& token) {
  const Document* doc = find(view, origin, token);
  if (!doc) return std::nullopt;
  return by_token_.at(token);
}

bool EventChannel::pending() const {
  std::lock_guard lock(queue_mutex_);
  return !queue_.empty();
}

EventChannel::Opened EventChannel::open(std::uint64_t view, std::string origin) {
  const std::uint64_t id = next_document_++;
  std::string token;
  do token = random_alnum(32);
  while (by_token_.count(token));
  // Both maps must change together: `find` looks a token up here and then relies on the document
  // being in `documents_`.
  by_token_[token] = id;
  documents_[id] = {view, std::move(origin), token, {}};
  return {id, std::move(token)};
}

void EventChannel::close(std::uint64_t document) {
  const auto it = documents_.find(document);
  if (it == documents_.end()) return;
  // The token is read from the entry that the next line destroys, so this order matters.
  by_token_.erase(it->second.token);
  documents_.erase(it);
}

std::vector<std::uint64_t> EventChannel::forget_view(std::uint64_t view) {
  // The ids are collected first because `close` erases from `documents_`, which would break a loop
  // still running over it.
  std::vector<std::uint64_t> gone;
  for (const auto& [id, doc] : documents_)
    if (doc.view == view) gone.push_back(id);
  for (const auto id : gone) close(id);
  return gone;
}

// An unknown token and one from the wrong view or origin give the same null answer. The pointer
// stays valid until that document is closed; opening others does not move it.
EventChannel::Document* EventChannel::find(std::uint64_t view, const std::string& origin, const std::string& token) {
  const auto t = by_token_.find(token);
  if (t == by_token_.end()) return nullptr;
  Document& doc = documents_.at(t->second);
  // A token seen by another view or origin was leaked or guessed: it buys nothing.
  if (doc.view != view || doc.origin != origin) return nullptr;
  return &doc;
}

Result<void> EventChannel::subscribe(std::uint64_t view, const std::string& origin, const std::string& token,
                                     const std::string& event, std::uint64_t handler) {
  Document* doc = find(view, origin, token);
  if (!doc) return fail("this document has no open event channel");
  if (event.size() > kMaxEventNameBytes)
    return fail("event names may be at most " + std::to_string(kMaxEventNameBytes) + " bytes long");
  const auto it = doc->listeners.find(event);
  // Tested before the limits, so repeating a listener succeeds even in a full document and is not
  // counted twice.
  if (it != doc->listeners.end() && it->second.count(handler)) return {};
  if (doc->listener_count >= kMaxListenersPerDocument)
    return fail("a document may hold at most " + std::to_string(kMaxListenersPerDocument) + " listeners");
  // Eight documents with 1024 listeners each fill the view's 8192; a ninth is then refused its
  // first.
  std::size_t in_view = 0;
  for (const auto& [id, d] : documents_)
    if (d.view == view) in_view += d.listener_count;
  if (in_view >= kMaxListenersPerView)
    return fail("the documents of this window hold " + std::to_string(kMaxListenersPerView) +
                " listeners, as many as they may");
  doc->listeners[event].insert(handler);
  ++doc->listener_count;
  return {};
}

Result<void> EventChannel::unsubscribe(std::uint64_t view, const std::string& origin, const std::string& token,
                                       const std::string& event, std::uint64_t handler) {
  Document* doc = find(view, origin, token);
  if (!doc) return fail("this document has no open event channel");
  const auto it = doc->listeners.find(event);
  if (it == doc->listeners.end()) return {};
  // `erase` returns 0 or 1, so removing an unknown handler leaves the count right and still
  // succeeds.
  doc->listener_count -= it->second.erase(handler);
  // No empty set may stay behind: `take` skips documents whose map is empty and treats a found
  // event as having at least one handler.
  if (it->second.empty()) doc->listeners.erase(it);
  return {};
}

std::size_t EventChannel::listeners() const {
  std::size_t n = 0;
  for (const auto& [id, doc] : documents_)
    for (const auto& [event, handlers] : doc.listeners) n += handlers.size();
  return n;
}

// Works in three steps: move events out under the lock, build the batches without it so that
// pushes can go on, then put back what was not used.
std::vector<EventChannel::Delivery> EventChannel::take(std::size_t max,
                                                       const std::function<std::string(std::uint64_t)>& label_of,
                                                       const std::function<std::size_t(std::uint64_t)>& room) {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(queue_mutex_);
    std::size_t n = 0, bytes = 0;
    // The first event is taken whatever its size, or a huge one would block the queue for good.
    // Payloads of 3 MiB, 1 MiB and 1 byte give a batch of two, exactly 4 MiB.
    while (n < max && n < queue_.size() && (n == 0 || bytes + queue_[n].payload.size() <= kMaxTakeBytes))
      bytes += queue_[n++].payload.size();
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
  }
  // "[" + items joined by "," + "]\n", and what the transport wraps around it.
  constexpr std::size_t kFraming = 64;
  struct Building {
    std::uint64_t id;
    // Points into `documents_`, so `label_of` and `room`, which run while these are gathered, must
    // not open or close documents.
    const Document* doc;
    std::string label;
    std::size_t room;
    std::string items;
    std::size_t dropped = 0;
  };
  std::vector<Building> docs;
  std::map<std::uint64_t, std::string> labels;
  for (const auto& [id, doc] : documents_) {
    if (doc.listeners.empty()) continue;
    auto label = labels.find(doc.view);
    if (label == labels.end()) label = labels.emplace(doc.view, label_of(doc.view)).first;
    // Without a `room` function the limit is SIZE_MAX, which means none.
    docs.push_back({id, &doc, label->second, room ? room(id) : SIZE_MAX, {}});
  }
  std::size_t total = 0, used = 0;
  std::string item;
  for (; used < batch.size(); ++used) {
    const Pending& e = batch[used];
    // First whether the event fits every batch it joins; only then is it added.
    bool fits = true;
    std::size_t adds = 0;
    for (const Building& b : docs) {
      if ((e.target && *e.target != b.label) || (e.document && *e.document != b.id)) continue;
      const auto it = b.doc->listeners.find(e.event);
      if (it == b.doc->listeners.end()) continue;
      // An estimate made without building the item: 24 bytes per handler id (up to 20 digits and a
      // comma) and 24 for the punctuation. Event "tick" with payload 1 and handlers 7 and 12
      // counts as 4 + 1 + 72 = 77 bytes; the item itself has 17.
      const std::size_t size = e.event.size() + e.payload.size() + 24 * (it->second.size() + 1);
      if (b.items.empty()) continue;  // an empty batch takes any one event
      if (b.items.size() + size + kFraming > kMaxTakeBytes) fits = false;
      adds += size;
    }
    // One full batch stops the building for all documents, which keeps the order the same for
    // each. The test on `used` lets the first event through, so every take of a non-empty batch
    // makes progress.
    if (used > 0 && (!fits || (total > 0 && total + adds > kMaxFlushBytes))) break;
    // An event that matches no listener adds nothing here but still counts as used, and so is
    // gone.
    for (Building& b : docs) {
      if ((e.target && *e.target != b.label) || (e.document && *e.document != b.id)) continue;
      const auto it = b.doc->listeners.find(e.event);
      if (it == b.doc->listeners.end()) continue;
      item.clear();
      item += '[';
      item += nlohmann::json(e.event).dump();
      item += ',';
      // Inserted as it stands, so the payload must already be JSON, without raw line breaks if the
      // batch is to stay one line.
      item += e.payload;
      item += ",[";
      bool first = true;
      for (const auto handler : it->second) {
        if (!first) item += ',';
        first = false;
        item += std::to_string(handler);
      }
      item += "]]";
      // No room left for this document: the event is dropped for it alone.
      if (b.items.size() + item.size() + kFraming > b.room) {
        b.dropped += item.size();
        continue;
      }
      if (!b.items.empty()) b.items += ',';
      b.items += item;
      total += item.size() + 1;
    }
  }
  if (used < batch.size()) {
    // Stopped at the bound: the rest goes first next time, in order.
    std::lock_guard lock(queue_mutex_);
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(used)),
                  std::make_move_iterator(batch.end()));
  }
  {
    std::size_t taken = 0;
    // These entries were not moved back, so their strings still have their sizes. Until this point
    // the whole batch stayed counted, so pushes made meanwhile could not use up the space of
    // events that returned to the queue.
    for (std::size_t i = 0; i < used; ++i) taken += event_bytes(batch[i].event, batch[i].payload);
    std::lock_guard lock(queue_mutex_);
    queue_bytes_ -= std::min(queue_bytes_, taken);
  }
  std::vector<Delivery> out;
  for (Building& b : docs) {
    if (b.dropped > 0)
      backlog_lines().write("dropped " + std::to_string(b.dropped) + " bytes of events for document " +
                            std::to_string(b.id) + ", which has no room for them");
    // A document that heard nothing, or whose events were all dropped, gets no delivery.
    if (b.items.empty()) continue;
    std::string line;
    line.reserve(b.items.size() + 3);
    line += '[';
    line += b.items;
    line += "]\n";
    out.push_back({b.id, std::move(line)});
  }
  return out;
}

}  // namespace lumo::platform
