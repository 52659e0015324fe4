#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo::test {

// `n` distinct loopback ports the system has just handed out (closed again),
// none of them one of the product's candidates. The setup step kills whatever
// listens on its candidates, so a test that runs it takes ports of its own:
// then neither a copy of the product in use nor a parallel run is touched.
std::vector<std::uint16_t> free_ports(std::size_t n);

}  // namespace lumo::test
