#pragma once
// Starting a detached thread. Creating one can fail (no memory, a process or
// system limit); here that failure is a value, never an exception.
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/result.hpp"

namespace lumo::platform {

namespace detail {
// Consumes one refusal made by refuse_thread_starts (test hook).
bool thread_start_refused();
}  // namespace detail

// Lets the next `after` calls of start_thread through, then makes `count`
// fail as an exhausted system would. For tests of the callers' fallbacks;
// a count of 0 ends it.
void refuse_thread_starts(unsigned count, unsigned after = 0);

// Runs `body` on a new detached thread. When no thread can be made, `body`
// (and what it owns) is destroyed unrun and the failure is returned.
template <class F>
Result<void> start_thread(F&& body) {
  try {
    if (detail::thread_start_refused()) return fail("failed to start a thread: Resource temporarily unavailable");
    std::thread(std::forward<F>(body)).detach();
    return {};
  } catch (const std::exception& e) {
    return fail(std::string("failed to start a thread: ") + e.what());
  }
}

}  // namespace lumo::platform
