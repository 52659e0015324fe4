/*
 * Lets a test make a set number of coming thread starts fail, by way of two counters that one
 * mutex guards.
 */
#include "platform/base/thread.hpp"

#include <mutex>

namespace lumo::platform {
namespace {
struct Refusals {
  std::mutex mutex;
  unsigned pass = 0;
  unsigned refuse = 0;
};
Refusals& refusals() {
  static Refusals r;
  return r;
}
}  // namespace

namespace detail {
bool thread_start_refused() {
  Refusals& r = refusals();
  std::lock_guard lock(r.mutex);
  if (r.refuse == 0) return false;
  if (r.pass > 0) {
    --r.pass;
    return false;
  }
  --r.refuse;
  return true;
}
}  // namespace detail

void refuse_thread_starts(unsigned count, unsigned after) {
  Refusals& r = refusals();
  std::lock_guard lock(r.mutex);
  // With a count of 2 and `after` 1, the next calls go through, refused, refused, through.
  r.pass = count > 0 ? after : 0;
  r.refuse = count;
}

}  // namespace lumo::platform
