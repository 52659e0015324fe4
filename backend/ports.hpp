#pragma once
// Freeing the candidate ports and choosing the backend's port.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/net.hpp"

namespace lumo::backend {

inline constexpr std::array<std::uint16_t, 5> kCandidatePorts{51894, 52994, 53994, 55094, 56094};
inline constexpr std::chrono::milliseconds kReclaimWait{400};

// Whether a listing's local-address field names `port` (ends in ":" + port).
bool address_has_port(std::string_view local_address, std::uint16_t port);

// The system operations reclamation uses; tests replace them.
struct PortSystem {
  std::function<std::optional<std::vector<platform::ListenerRecord>>()> list_listeners = platform::list_tcp_listeners;
  std::function<void(const std::string& pid)> kill = platform::kill_pid;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  std::function<bool(std::uint16_t)> can_listen = platform::can_listen;
  std::function<std::optional<std::uint16_t>()> system_port = platform::system_assigned_port;
};

// Ends every listener on a candidate port (one kill per matching listing
// line), waits, then returns the first candidate that can be listened on, else
// a system-assigned port, else the first candidate. Never fails.
std::uint16_t reclaim_and_choose(std::span<const std::uint16_t> candidates,
                                 std::chrono::milliseconds wait = kReclaimWait, const PortSystem& system = {});

}  // namespace lumo::backend
