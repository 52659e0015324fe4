/*
 * Gathers ports by asking the system for one at a time.
 */
#include "support/ports.hpp"

#include <algorithm>
#include <stdexcept>

#include "backend/ports.hpp"
#include "platform/base/net.hpp"

namespace lumo::test {

std::vector<std::uint16_t> free_ports(std::size_t n) {
  std::vector<std::uint16_t> ports;
  for (int attempt = 0; ports.size() < n; ++attempt) {
    // Failed requests and rejected ports count too, so neither can loop forever.
    if (attempt == 1000) throw std::runtime_error("no free loopback ports to be had");
    const auto port = platform::system_assigned_port();
    if (!port) continue;
    const auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), *port) != list.end(); };
    // A closed port may be handed out again, hence the check against `ports`.
    if (!in(backend::kCandidatePorts) && !in(ports)) ports.push_back(*port);
  }
  return ports;
}

}  // namespace lumo::test
