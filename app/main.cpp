#include "app/assembly.hpp"
#include "platform/base/display_scaling.hpp"
#include "platform/base/system.hpp"

int main(int argc, char** argv) {
  lumo::platform::claim_display_scaling();
  lumo::platform::set_own_arguments(argc, argv);
  return lumo::app::run_shell();
}
