/*
 * Polls the backend's port from a task thread and, once a connection succeeds, passes the page
 * address to the hand-over callback.
 */
#include "backend/probe.hpp"

#include <cstdio>

#include "platform/base/executor.hpp"
#include "platform/base/log.hpp"
#include "platform/base/net.hpp"

namespace lumo::backend {

std::string handover_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/lumo"; }

bool probe_until_ready(std::uint16_t port, const ProbeTimings& timings, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // The cast drops fractions: at 119.9 s the count is 119, so a 120 s deadline still allows one
    // more attempt.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= timings.deadline) return false;
    if (platform::tcp_connect(port, timings.connect_limit)) return true;
    // A stop request ends the pause early and gives the same false as a time-out, which is why
    // run_readiness_probe asks the token again.
    if (!platform::sleep_for(stop, timings.pause)) return false;
  }
}

bool run_readiness_probe(const HandOver& hand_over, std::uint16_t port, const ProbeTimings& timings,
                         std::stop_token stop) {
  if (probe_until_ready(port, timings, stop)) return hand_over(handover_url(port));
  if (stop.stop_requested()) return false;  // the shell is ending; nothing timed out
  const std::string line = "sidecar readiness probe timed out on port " + std::to_string(port) + " after " +
                           std::to_string(timings.deadline.count()) + "s";
  platform::log_note(line);
  return false;
}

}  // namespace lumo::backend
