#pragma once
// Waiting for the backend to accept connections, then handing the window over.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace lumo::backend {

struct ProbeTimings {
  std::chrono::seconds deadline{120};
  std::chrono::milliseconds connect_limit{500};
  std::chrono::milliseconds pause{200};
};

// "http://127.0.0.1:<port>/lumo"
std::string handover_url(std::uint16_t port);

// Connects to 127.0.0.1:port until it answers (true) or the deadline, tested
// in whole seconds before each attempt, has passed (false).
bool probe_until_ready(std::uint16_t port, const ProbeTimings& timings, std::stop_token stop);

// Sends the window to `address`; false when the window is gone or would not go.
using HandOver = std::function<bool(const std::string& address)>;

// The probe task: on success hands the window over to the hand-over address
// and returns what the hand-over did; on time-out writes one line to
// standard error.
bool run_readiness_probe(const HandOver& hand_over, std::uint16_t port, const ProbeTimings& timings,
                         std::stop_token stop);

}  // namespace lumo::backend
