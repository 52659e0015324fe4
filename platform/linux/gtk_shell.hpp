#pragma once
#include <memory>

#include "platform/web_shell.hpp"

namespace lumo::platform {

// Fails with "cannot open display" when there is no display to show windows on.
Result<std::unique_ptr<WebShell>> create_gtk_shell(ShellSettings settings);

}  // namespace lumo::platform
