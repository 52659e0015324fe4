#include "platform/shell/failure_policy.hpp"

namespace lumo::platform {

bool FailurePolicy::admit(Clock::time_point now) {
  while (!failures_.empty() && now - failures_.front() >= limits_.span) failures_.pop_front();
  failures_.push_back(now);
  return static_cast<int>(failures_.size()) <= limits_.max_failures;
}

FailureAction FailurePolicy::on_failure(ProcessFailure kind, Clock::time_point now) {
  switch (kind) {
    case ProcessFailure::Other: return FailureAction::Ignore;  // the engine brings its helpers back itself
    case ProcessFailure::RendererUnresponsive: {
      // Reports of one busy spell come close together; a report long after
      // the last one starts a new spell.
      if (!busy_since_ || now - last_busy_ > limits_.busy_grace) busy_since_ = now;
      last_busy_ = now;
      if (now - *busy_since_ < limits_.busy_grace) return FailureAction::Ignore;
      busy_since_.reset();
      return admit(now) ? FailureAction::Reload : FailureAction::GiveUp;
    }
    case ProcessFailure::Renderer:
    case ProcessFailure::FrameRenderer:
      busy_since_.reset();
      return admit(now) ? FailureAction::Reload : FailureAction::GiveUp;
    case ProcessFailure::Browser:
      busy_since_.reset();
      return admit(now) ? FailureAction::Recreate : FailureAction::GiveUp;
  }
  return FailureAction::Ignore;
}

}  // namespace lumo::platform
