// What the shell does about an engine process that fails: each kind on its
// own, busy spells, and failures that keep coming back.
#include <gtest/gtest.h>

#include "platform/shell/failure_policy.hpp"

namespace {

using lumo::platform::FailureAction;
using lumo::platform::FailurePolicy;
using lumo::platform::ProcessFailure;
using namespace std::chrono_literals;

// One report to the policy and the answer it must give. The steps of a case go to a single policy
// in the order listed, with times that never run backwards, so an answer may depend on the steps
// before it.
struct Step {
  std::chrono::milliseconds at;  // since the start
  ProcessFailure kind;
  FailureAction expected;
};

// Each table row is a history, not a set of separate inputs. In the last row the failures at 0s,
// 1s and 22s count, so the one at 23s is the fourth within a minute and gives up. The busy report
// ignored at 2s doesn't count: otherwise 22s would already have been the fourth.
TEST(FailurePolicy, AnswersEachFailureInTurn) {
  using enum ProcessFailure;
  using A = FailureAction;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Busy times sit on the edges: 19s into a spell is still ignored, 20s reloads. Reports 20s apart
  // (2s and 22s) belong to one spell, while reports 21s apart start a new one.
  const std::vector<Case> cases = {
      {"a crash reloads, a lost browser makes the view again, a helper is the engine's",
       {{0s, Renderer, A::Reload}, {0s, Other, A::Ignore}, {1s, FrameRenderer, A::Reload}, {2s, Browser, A::Recreate}}},
      {"the fourth failure within a minute gives up, whatever its kind",
       {{0s, Renderer, A::Reload},
        {10s, Browser, A::Recreate},
        {20s, Renderer, A::Reload},
        {59s, FrameRenderer, A::GiveUp}}},
      {"failures a minute apart go on for ever",
       {{0s, Renderer, A::Reload},
        {30s, Renderer, A::Reload},
        {60s, Renderer, A::Reload},
        {90s, Renderer, A::Reload},
        {120s, Renderer, A::Reload},
        {150s, Renderer, A::Reload}}},
      {"helpers never count",
       {{0s, Other, A::Ignore},
        {0s, Other, A::Ignore},
        {0s, Other, A::Ignore},
        {0s, Other, A::Ignore},
        {1s, Renderer, A::Reload}}},
      {"a busy page is left alone for a while, then loaded again",
       {{0s, RendererUnresponsive, A::Ignore},
        {10s, RendererUnresponsive, A::Ignore},
        {19s, RendererUnresponsive, A::Ignore},
        {20s, RendererUnresponsive, A::Reload},
        // A new spell begins: left alone again.
        {25s, RendererUnresponsive, A::Ignore}}},
      {"reports far apart are separate spells",
       {{0s, RendererUnresponsive, A::Ignore},
        {21s, RendererUnresponsive, A::Ignore},
        {42s, RendererUnresponsive, A::Ignore}}},
      {"a crash ends the busy spell",
       {{0s, RendererUnresponsive, A::Ignore}, {15s, Renderer, A::Reload}, {25s, RendererUnresponsive, A::Ignore}}},
      {"busy pages count towards giving up",
       {{0s, Renderer, A::Reload},
        {1s, Renderer, A::Reload},
        {2s, RendererUnresponsive, A::Ignore},
        {22s, RendererUnresponsive, A::Reload},
        {23s, Renderer, A::GiveUp}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each case, since failures remembered from one would count against the
    // next.
    FailurePolicy policy;
    // Time is passed in as a value, so minutes of failures are played through without waiting.
    const auto start = FailurePolicy::Clock::time_point{} + 1000h;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(policy.on_failure(c.steps[i].kind, start + c.steps[i].at), c.steps[i].expected);
    }
  }
}

TEST(FailurePolicy, TheLimitsAreParameters) {
  // One failure is allowed within five seconds, so the second, at 4s, gives up.
  FailurePolicy policy({1, 5s, 1s});
  const auto t = FailurePolicy::Clock::time_point{} + 1000h;
  EXPECT_EQ(policy.on_failure(ProcessFailure::Renderer, t), FailureAction::Reload);
  EXPECT_EQ(policy.on_failure(ProcessFailure::Renderer, t + 4s), FailureAction::GiveUp);
  // The failure that led to giving up is counted too.
  EXPECT_EQ(policy.recent_failures(), 2);
  FailurePolicy again({1, 5s, 1s});
  EXPECT_EQ(again.on_failure(ProcessFailure::Renderer, t), FailureAction::Reload);
  // A failure exactly as old as the window has left it: at 5s the first no longer counts, and the
  // page is reloaded again.
  EXPECT_EQ(again.on_failure(ProcessFailure::Renderer, t + 5s), FailureAction::Reload);
}

}  // namespace
