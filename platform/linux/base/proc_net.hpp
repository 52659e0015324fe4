#pragma once
// Reading the kernel's socket tables (/proc/net/tcp, /proc/net/tcp6).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform::linux_proc {

struct ProcListener {
  std::string address;  // as netstat writes it: "127.0.0.1:51894", "[::]:51894"
  std::uint64_t inode = 0;
};

// The listening sockets of one table; `v6` selects the address form.
std::vector<ProcListener> parse_tcp_table(std::string_view text, bool v6);

}  // namespace lumo::platform::linux_proc
