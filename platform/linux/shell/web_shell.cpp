// The Linux web-view shell: the shell core over GTK (gtk_host.cpp) and
// WebKitGTK (webkit_engine.cpp).
#include <gtk/gtk.h>

#include "platform/linux/shell/gtk_host.hpp"
#include "platform/shell/shell_core.hpp"
#include "platform/shell/web_shell.hpp"

namespace lumo::platform {

Result<std::unique_ptr<WebShell>> create_web_shell(ShellSettings settings) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  return std::unique_ptr<WebShell>(std::make_unique<platform::ShellCore>(
      std::move(settings), linux_gtk::make_gtk_host(), linux_gtk::make_webkit_engine()));
}

}  // namespace lumo::platform
