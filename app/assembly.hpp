#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/executor.hpp"
#include "platform/shell/fatal_notice.hpp"
#include "platform/shell/web_shell.hpp"
#include "updater/flows/update_context.hpp"

namespace lumo::app {

// Where a test build's entry point reaches into the assembly; the product
// runs with none set (its fatal notice is the system's error box).
struct TestSeams {
  // Makes the shell in place of the platform's own.
  std::function<Result<std::unique_ptr<platform::WebShell>>(platform::ShellSettings)> create_shell;
  // The backend's candidate ports in place of the built-in ones.
  std::vector<std::uint16_t> candidate_ports;
  // Once the update service exists, before the loop runs.
  std::function<void(platform::Executor&, updater::UpdateContext&)> updates_ready;
  // Once setup has handed the window over to the backend.
  std::function<void(platform::Executor&, platform::WebShell&)> setup_done;
  // When the exit is requested, before the backend is stopped.
  std::function<void(platform::WebShell&)> exit_requested;
  // Shows (product name, text) of a failure that ends the run after the
  // window exists; the product's is the system's error box.
  std::function<void(const std::string&, const std::string&)> fatal_notice = platform::show_fatal_notice;
};

// Assembles the application from the built-in configuration and runs it until
// it ends; returns the process's exit status.
int run_shell(const TestSeams& seams = {});

}  // namespace lumo::app
