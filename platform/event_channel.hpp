#pragma once
// Events from the shell to its pages: queued from any thread, delivered on the
// UI thread in batches, one script per page per flush, in order, only to the
// listeners a page registered for the document origin it still shows.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace lumo::platform {

// Makes JSON text harmless inside evaluated script: U+2028, U+2029 and "</".
std::string script_safe(std::string json);

// "scheme://authority" of an address, e.g. "http://127.0.0.1:51894".
std::string origin_of(const std::string& url);

class EventChannel {
 public:
  // Any thread. Returns true when the queue was empty, i.e. a flush must be scheduled.
  bool push(std::string event, std::string payload_json, std::optional<std::string> target_label = std::nullopt);
  // Any thread: an event for the listeners of one document only: `origin`
  // in `view`, while the view still shows that origin.
  bool push_to_document(std::uint64_t view, std::string origin, std::string event, std::string payload_json);
  bool pending() const;

  // UI thread.
  void subscribe(std::uint64_t view, const std::string& origin, const std::string& event, std::uint64_t handler);
  void unsubscribe(std::uint64_t view, const std::string& event, std::uint64_t handler);
  // A new document was committed in `view`: listeners of other origins go.
  void committed(std::uint64_t view, const std::string& origin);
  void forget_view(std::uint64_t view);

  struct Delivery {
    std::uint64_t view;
    std::string script;
  };
  // Takes up to `max` queued events and builds the script for each view that
  // has listeners for some of them. `label_of` names a view's window.
  std::vector<Delivery> take(std::size_t max, const std::function<std::string(std::uint64_t)>& label_of);

 private:
  struct Pending {
    std::string event, payload;
    std::optional<std::string> target;
    std::optional<std::pair<std::uint64_t, std::string>> document;  // view, origin
  };
  mutable std::mutex queue_mutex_;
  std::deque<Pending> queue_;
  // UI thread only: view -> committed origin; (view, event) -> (handler -> origin).
  std::map<std::uint64_t, std::string> committed_;
  std::map<std::pair<std::uint64_t, std::string>, std::map<std::uint64_t, std::string>> listeners_;
};

}  // namespace lumo::platform
