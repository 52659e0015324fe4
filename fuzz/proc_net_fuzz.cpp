// The kernel's socket tables (/proc/net/tcp and tcp6) as the port
// reclamation reads them on Linux.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "platform/linux/base/proc_net.hpp"

using lumo::platform::linux_proc::parse_tcp_table;
using lumo::platform::linux_proc::ProcListener;

namespace {

std::size_t line_count(std::string_view text) {
  std::size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

// The table line the kernel would write for a listener (addresses in the
// byte order the table uses), to read back.
std::string table_line(const ProcListener& l, bool v6) {
  const auto colon = l.address.rfind(':');
  FUZZ_CHECK(colon != std::string::npos);
  std::string host = l.address.substr(0, colon);
  const unsigned long port = std::stoul(l.address.substr(colon + 1));
  char hex[40] = {};
  if (v6) {
    FUZZ_CHECK(host.size() >= 2 && host.front() == '[' && host.back() == ']');
    host = host.substr(1, host.size() - 2);
    in6_addr a{};
    FUZZ_CHECK(inet_pton(AF_INET6, host.c_str(), &a) == 1);
    for (int w = 0; w < 4; ++w) {
      std::uint32_t word;
      std::memcpy(&word, &a.s6_addr[w * 4], 4);
      std::snprintf(hex + w * 8, 9, "%08X", word);
    }
  } else {
    in_addr a{};
    FUZZ_CHECK(inet_pton(AF_INET, host.c_str(), &a) == 1);
    std::snprintf(hex, sizeof hex, "%08X", a.s_addr);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "   0: %s:%04lX 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 %llu\n", hex, port,
                static_cast<unsigned long long>(l.inode));
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool v6 : {false, true}) {
    const auto listeners = parse_tcp_table(text, v6);
    FUZZ_CHECK(listeners.size() < line_count(text));  // the header line never counts
    for (const auto& l : listeners) {
      // Written out as the kernel would and read again: the same listener.
      const std::string table = "  sl  local_address rem_address   st\n" + table_line(l, v6);
      const auto again = parse_tcp_table(table, v6);
      FUZZ_CHECK(again.size() == 1 && again[0].address == l.address && again[0].inode == l.inode);
    }
  }
  return 0;
}
