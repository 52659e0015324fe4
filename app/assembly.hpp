#pragma once

namespace lumo::app {

// Assembles the application from the built-in configuration and runs it until
// it ends; returns the process's exit status.
int run_shell();

}  // namespace lumo::app
