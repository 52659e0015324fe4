#pragma once
// Reading the output of "netstat -ano -p TCP" into listener records.
#include <string_view>
#include <vector>

#include "platform/base/net.hpp"

namespace lumo::platform {

// Lines are decoded as UTF-8 (invalid bytes become U+FFFD), split at line
// feeds (a carriage return before one is dropped) and into blank-separated
// fields. The state word is in the system's language ("LISTENING",
// "ABHÖREN", ...), so a listener is told by what is never translated: a TCP
// row of at least five fields whose foreign address is the unspecified one
// ("0.0.0.0:0" or "[::]:0") and whose last field is a process id. Field 2 is
// the local address. (A socket only bound to the port, which holds it just
// the same, reads alike.)
std::vector<ListenerRecord> parse_netstat(std::string_view output);

}  // namespace lumo::platform
