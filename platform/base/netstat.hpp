#pragma once
// Reading the output of "netstat -ano -p TCP" into listener records.
#include <string_view>
#include <vector>

#include "platform/base/net.hpp"

namespace lumo::platform {

// Lines are decoded as UTF-8 (invalid bytes become U+FFFD), split at line
// feeds (a carriage return before one is dropped), trimmed, and kept only when
// they contain "LISTENING" and have at least five fields; field 2 is the local
// address, field 5 the process id.
std::vector<ListenerRecord> parse_netstat(std::string_view output);

}  // namespace lumo::platform
