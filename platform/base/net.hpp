#pragma once
// TCP on the loopback address and the machine's listening sockets.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::platform {

// Opens and closes a TCP connection to 127.0.0.1:port within `limit`.
bool tcp_connect(std::uint16_t port, std::chrono::milliseconds limit);
// Whether a listening socket can be opened on 127.0.0.1:port (closed at once).
bool can_listen(std::uint16_t port);
// A port the system assigns on 127.0.0.1, or nullopt.
std::optional<std::uint16_t> system_assigned_port();

// One listening socket as the system's connection listing shows it.
struct ListenerRecord {
  std::string local_address;  // e.g. "127.0.0.1:51894", "[::]:51894"
  std::string pid;  // process id text
};

// The machine's TCP listeners. Windows runs "netstat -ano -p TCP" and parses
// it; Linux reads /proc. nullopt when the listing cannot be made.
std::optional<std::vector<ListenerRecord>> list_tcp_listeners();
// Forced end of a process by id text; the outcome is ignored by callers.
void kill_pid(const std::string& pid);

}  // namespace lumo::platform
