/*
 * Records the display scaling claim and arguments, then either returns an installer watch's status
 * or runs the shell for its exit status.
 */
#include "app/assembly.hpp"
#include "platform/base/display_scaling.hpp"
#include "platform/base/system.hpp"
#include "updater/install/installer_watch.hpp"

int main(int argc, char** argv) {
  lumo::platform::claim_display_scaling();
  lumo::platform::set_own_arguments(argc, argv);
  // A watch over an installer does only that.
  if (const auto watched = lumo::updater::run_installer_watch_if_asked()) return *watched;
  return lumo::app::run_shell();
}
