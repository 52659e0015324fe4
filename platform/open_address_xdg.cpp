// Linux and other freedesktop systems: the desktop's opener program.
#include "platform/open_address.hpp"
#include "platform/process.hpp"

namespace lumo::platform {

Result<void> open_address(const std::string& address) {
  auto opened = Command("xdg-open").arg(address).spawn();
  if (!opened) return fail(opened.error());
  return {};
}

}  // namespace lumo::platform
