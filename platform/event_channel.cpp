/*
 * Queues shell events from any thread and turns them into one script per web view. Pushes append
 * under the mutex; take cuts a batch off the front under the same mutex, then builds scripts from
 * the listener and committed-origin maps, which have no lock and so belong to one thread. A view
 * gets nothing until committed has recorded its origin, and a listener counts only while its own
 * origin equals that one.
 */
#include "platform/event_channel.hpp"

#include <nlohmann/json.hpp>

namespace lumo::platform {

std::string script_safe(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // compare stops at the end of the string, so a sequence cut short there does not match. i += 2
    // plus the loop's own step skips all three bytes.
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

bool EventChannel::push(std::string event, std::string payload_json, std::optional<std::string> target_label) {
  std::lock_guard lock(queue_mutex_);
  // Read under the same lock as the append, so of several threads pushing to an empty queue just
  // one gets true.
  const bool was_empty = queue_.empty();
  queue_.push_back({std::move(event), std::move(payload_json), std::move(target_label), std::nullopt});
  return was_empty;
}

bool EventChannel::push_to_document(std::uint64_t view, std::string origin, std::string event,
                                    std::string payload_json) {
  std::lock_guard lock(queue_mutex_);
  const bool was_empty = queue_.empty();
  queue_.push_back({std::move(event), std::move(payload_json), std::nullopt, std::pair(view, std::move(origin))});
  return was_empty;
}

bool EventChannel::pending() const {
  std::lock_guard lock(queue_mutex_);
  return !queue_.empty();
}

void EventChannel::subscribe(std::uint64_t view, const std::string& origin, const std::string& event,
                             std::uint64_t handler) {
  listeners_[{view, event}][handler] = origin;
}

void EventChannel::unsubscribe(std::uint64_t view, const std::string& event, std::uint64_t handler) {
  auto it = listeners_.find({view, event});
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

void EventChannel::committed(std::uint64_t view, const std::string& origin) {
  committed_[view] = origin;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->first.first == view) std::erase_if(it->second, [&](const auto& h) { return h.second != origin; });
    it = (it->first.first == view && it->second.empty()) ? listeners_.erase(it) : std::next(it);
  }
}

void EventChannel::forget_view(std::uint64_t view) {
  committed_.erase(view);
  std::erase_if(listeners_, [&](const auto& l) { return l.first.first == view; });
}

std::vector<EventChannel::Delivery> EventChannel::take(std::size_t max,
                                                        const std::function<std::string(std::uint64_t)>& label_of) {
  std::vector<Pending> batch;
  {
    std::lock_guard lock(queue_mutex_);
    // Events beyond max stay queued in order. Pushes return false while such a rest remains, so
    // the caller has to check pending() and flush again.
    const std::size_t n = std::min(max, queue_.size());
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
  }
  std::vector<Delivery> out;
  for (const auto& [view, origin] : committed_) {
    const std::string label = label_of(view);
    std::string items;
    for (const auto& e : batch) {
      if (e.target && *e.target != label) continue;
      if (e.document && (e.document->first != view || e.document->second != origin)) continue;
      auto it = listeners_.find({view, e.event});
      if (it == listeners_.end()) continue;
      std::string ids;
      for (const auto& [handler, handler_origin] : it->second) {
        if (handler_origin != origin) continue;
        if (!ids.empty()) ids += ',';
        ids += std::to_string(handler);
      }
      if (ids.empty()) continue;
      if (!items.empty()) items += ',';
      items += '[';
      items += nlohmann::json(e.event).dump();
      items += ',';
      // The payload goes in unquoted, so it must already be valid JSON: event "e", payload {"a":1}
      // and handlers 3 and 5 give ["e",{"a":1},[3,5]].
      items += e.payload;
      items += ",[";
      items += ids;
      items += "]]";
    }
    if (items.empty()) continue;
    // The page must still be the document whose origin subscribed.
    out.push_back({view, "if(location.origin===" + script_safe(nlohmann::json(origin).dump()) +
                             "&&window.__lumoDeliver)window.__lumoDeliver([" + script_safe(std::move(items)) + "]);"});
  }
  return out;
}

}  // namespace lumo::platform
