/*
 * Clears the candidate ports, then tests them in the order given, so earlier candidates are
 * preferred.
 */
#include "backend/ports.hpp"

namespace lumo::backend {

bool address_has_port(std::string_view local_address, std::uint16_t port) {
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  return local_address.size() >= suffix.size() && local_address.substr(local_address.size() - suffix.size()) == suffix;
}

std::uint16_t reclaim_and_choose(std::span<const std::uint16_t> candidates, std::chrono::milliseconds wait,
                                 const PortSystem& system) {
  if (auto listeners = system.list_listeners()) {
    for (const auto& listener : *listeners) {
      for (const std::uint16_t port : candidates) {
        if (address_has_port(listener.local_address, port)) {
          system.kill(listener.pid);
          break;
        }
      }
    }
  }
  // Runs even when nothing was killed or the listing failed.
  system.sleep(wait);

  for (const std::uint16_t port : candidates)
    if (system.can_listen(port)) return port;
  if (auto assigned = system.system_port()) return *assigned;
  // Nothing could be confirmed free here, so the port returned may still be taken.
  return candidates.empty() ? kCandidatePorts.front() : candidates.front();
}

}  // namespace lumo::backend
