#pragma once
#include "command_line.hpp"
#include "journal.hpp"

namespace orkano {

// Serves the page on 127.0.0.1 until the parent is gone or a SIGTERM/SIGINT
// arrives. Returns the process exit code.
int run_web(const WebMode& mode, const Journal& journal);

}  // namespace orkano
