// Linux and other freedesktop systems: the desktop's opener program.
#include "platform/base/open_address.hpp"
#include "platform/base/process.hpp"

namespace lumo::platform {

Result<void> open_address(const std::string& address) {
  auto opened = Command("xdg-open").arg(address).spawn();
  if (!opened) return fail(opened.error());
  return {};
}

}  // namespace lumo::platform
