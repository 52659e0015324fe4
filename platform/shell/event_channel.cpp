#include "platform/shell/event_channel.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/base/system.hpp"

namespace lumo::platform {

std::string script_safe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string origin_of(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return "null";
  const auto end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

bool admit_batch(std::uint64_t document, std::size_t queued, std::size_t batch) {
  if (queued + batch <= kMaxDocumentBacklog) return true;
  const std::string line = "orkano-lumo: dropped " + std::to_string(batch) + " bytes of events for document " +
                           std::to_string(document) + ", which has " + std::to_string(queued) +
                           " bytes not taken yet";
  platform::log_line(line);
  return false;
}

bool EventChannel::may_open(std::uint64_t view, const std::string& origin) const {
  std::size_t in_view = 0, of_origin = 0;
  for (const auto& [id, doc] : documents_) {
    if (doc.view != view) continue;
    ++in_view;
    if (doc.origin == origin) ++of_origin;
  }
  return in_view < kMaxChannelsPerView && of_origin < kMaxChannelsPerOrigin;
}

bool EventChannel::push(std::string event, std::string payload_json, std::optional<std::string> target_label) {
  std::lock_guard lock(queue_mutex_);
  const bool was_empty = queue_.empty();
  queue_.push_back({std::move(event), std::move(payload_json), std::move(target_label), std::nullopt});
  return was_empty;
}

bool EventChannel::push_to_document(std::uint64_t document, std::string event, std::string payload_json) {
  std::lock_guard lock(queue_mutex_);
  const bool was_empty = queue_.empty();
  queue_.push_back({std::move(event), std::move(payload_json), std::nullopt, document});
  return was_empty;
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
  by_token_[token] = id;
  documents_[id] = {view, std::move(origin), token, {}};
  return {id, std::move(token)};
}

void EventChannel::close(std::uint64_t document) {
  const auto it = documents_.find(document);
  if (it == documents_.end()) return;
  by_token_.erase(it->second.token);
  documents_.erase(it);
}

std::vector<std::uint64_t> EventChannel::forget_view(std::uint64_t view) {
  std::vector<std::uint64_t> gone;
  for (const auto& [id, doc] : documents_)
    if (doc.view == view) gone.push_back(id);
  for (const auto id : gone) close(id);
  return gone;
}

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
  doc->listeners[event].insert(handler);
  return {};
}

Result<void> EventChannel::unsubscribe(std::uint64_t view, const std::string& origin, const std::string& token,
                                       const std::string& event, std::uint64_t handler) {
  Document* doc = find(view, origin, token);
  if (!doc) return fail("this document has no open event channel");
  const auto it = doc->listeners.find(event);
  if (it == doc->listeners.end()) return {};
  it->second.erase(handler);
  if (it->second.empty()) doc->listeners.erase(it);
  return {};
}

std::size_t EventChannel::listeners() const {
  std::size_t n = 0;
  for (const auto& [id, doc] : documents_)
    for (const auto& [event, handlers] : doc.listeners) n += handlers.size();
  return n;
}

std::vector<EventChannel::Delivery> EventChannel::take(std::size_t max,
                                                        const std::function<std::string(std::uint64_t)>& label_of) {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(queue_mutex_);
    std::size_t n = 0, bytes = 0;
    while (n < max && n < queue_.size() && (n == 0 || bytes + queue_[n].payload.size() <= kMaxTakeBytes))
      bytes += queue_[n++].payload.size();
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
  }
  std::vector<Delivery> out;
  std::map<std::uint64_t, std::string> labels;
  for (const auto& [id, doc] : documents_) {
    if (doc.listeners.empty()) continue;
    auto label = labels.find(doc.view);
    if (label == labels.end()) label = labels.emplace(doc.view, label_of(doc.view)).first;
    std::string items;
    for (const auto& e : batch) {
      if (e.target && *e.target != label->second) continue;
      if (e.document && *e.document != id) continue;
      const auto it = doc.listeners.find(e.event);
      if (it == doc.listeners.end()) continue;
      if (!items.empty()) items += ',';
      items += '[';
      items += nlohmann::json(e.event).dump();
      items += ',';
      items += e.payload;
      items += ",[";
      bool first = true;
      for (const auto handler : it->second) {
        if (!first) items += ',';
        first = false;
        items += std::to_string(handler);
      }
      items += "]]";
    }
    if (items.empty()) continue;
    std::string line;
    line.reserve(items.size() + 3);
    line += '[';
    line += items;
    line += "]\n";
    out.push_back({id, std::move(line)});
  }
  return out;
}

}  // namespace lumo::platform
