#pragma once
// Opening an address (a web page, a mail address) with the system's default
// handler, as a page asks for with `process.open`. Not waited for.
#include <string>

#include "common/result.hpp"

namespace lumo::platform {

// Windows: ShellExecuteW with the verb "open". Linux: xdg-open.
Result<void> open_address(const std::string& address);

}  // namespace lumo::platform
