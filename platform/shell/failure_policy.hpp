#pragma once
// What the shell does when a web engine's process fails, the same on every
// engine: a crashed page is loaded again, a busy one is left alone for a
// while, and failures that keep coming back end the run with an error the
// user sees instead of a loop of reloads. Pure: the caller gives the time.
#include <chrono>
#include <deque>
#include <optional>

#include "platform/shell/engine.hpp"

namespace lumo::platform {

// Failures (reloads or new views) of one view that are allowed within
// kFailureSpan; the next one within the span ends the run.
inline constexpr int kMaxFailuresPerSpan = 3;
inline constexpr std::chrono::seconds kFailureSpan{60};
// How long a renderer that stopped answering is left to finish what it is
// doing before it counts as failed and the page is loaded again.
inline constexpr std::chrono::seconds kBusyGrace{20};

enum class FailureAction {
  Ignore,  // nothing to do (a helper process, or a busy page given time)
  Reload,  // load the page again in the same view
  Recreate,  // make the view again in the same window
  GiveUp,  // end the run with an error the user sees
};

class FailurePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int max_failures = kMaxFailuresPerSpan;
    Clock::duration span = kFailureSpan;
    Clock::duration busy_grace = kBusyGrace;
  };
  FailurePolicy() = default;
  explicit FailurePolicy(Limits limits) : limits_(limits) {}

  FailureAction on_failure(ProcessFailure kind, Clock::time_point now);
  // How many failures the last span holds (for the error's text).
  int recent_failures() const { return static_cast<int>(failures_.size()); }

 private:
  // Counts one failure; false when that is one too many for the span.
  bool admit(Clock::time_point now);

  Limits limits_;
  std::deque<Clock::time_point> failures_;  // within the last span
  std::optional<Clock::time_point> busy_since_;  // first report of the current busy spell
  Clock::time_point last_busy_{};
};

}  // namespace lumo::platform
