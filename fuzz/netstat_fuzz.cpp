// "netstat -ano -p TCP" output as any Windows installation may write it, and
// the reclamation that acts on it: which listeners get killed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ports.hpp"
#include "check.hpp"
#include "platform/base/netstat.hpp"
#include "platform/base/utf8.hpp"

using namespace lumo;

namespace {

bool has_space(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Rows with an unspecified foreign address, the mark of a listener in any language.
std::size_t unspecified_foreign(std::string_view text) {
  std::size_t n = 0;
  for (const std::string_view mark : {"0.0.0.0:0", "[::]:0"})
    for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) ++n;
  return n;
}

// The port digits after the last colon, if the text ends in ":<decimal>".
std::optional<std::uint32_t> trailing_port(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size() || address.size() - colon > 6) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(address[i] - '0');
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto records = platform::parse_netstat(output);

  // Only TCP rows whose foreign address is the unspecified one make records
  // (a line may also be cut by an invalid byte turning into U+FFFD, never
  // joined with another).
  FUZZ_CHECK(records.size() <= unspecified_foreign(output));
  for (const auto& r : records) {
    FUZZ_CHECK(!r.local_address.empty() && !r.pid.empty());
    FUZZ_CHECK(!has_space(r.local_address) && !has_space(r.pid));
    FUZZ_CHECK(r.pid.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(platform::is_valid_utf8(r.local_address) && platform::is_valid_utf8(r.pid));
  }

  // Reclamation kills exactly the listeners on a candidate port, once each,
  // and a candidate port matches only an address ending in ":" and that number.
  std::vector<std::string> killed;
  std::vector<std::string> expected;
  for (const auto& r : records) {
    const auto port = trailing_port(r.local_address);
    bool on_candidate = false;
    for (const auto candidate : backend::kCandidatePorts) {
      const bool match = backend::address_has_port(r.local_address, candidate);
      // A zero-padded port ("…:051894") is another number, not the candidate.
      FUZZ_CHECK(match == (port && *port == candidate));
      on_candidate = on_candidate || match;
    }
    if (on_candidate) expected.push_back(r.pid);
  }
  backend::PortSystem system;
  system.list_listeners = [&] { return std::optional(records); };
  system.kill = [&](const std::string& pid) { killed.push_back(pid); };
  system.sleep = [](std::chrono::milliseconds) {};
  // The second candidate is the first one free.
  system.can_listen = [](std::uint16_t port) { return port == backend::kCandidatePorts[1]; };
  system.system_port = [] { return std::optional<std::uint16_t>(40000); };
  const auto chosen = backend::reclaim_and_choose(backend::kCandidatePorts, std::chrono::milliseconds(0), system);
  FUZZ_CHECK(chosen == backend::kCandidatePorts[1]);
  FUZZ_CHECK(killed == expected);
  return 0;
}
