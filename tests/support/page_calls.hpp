#pragma once
// The page-call dispatcher over a headless shell, wired as the assembly wires
// it, for tests that hand it calls directly. Header-only: the Windows build
// compiles the unit tests against a support library of its own.
#include <utility>

#include "app/page_calls.hpp"
#include "doubles/headless_shell.hpp"

namespace lumo::test {

// One window, "main", where the tests' calls come from.
inline platform::ShellSettings main_window_only() {
  platform::WindowSettings main;
  main.label = "main";
  platform::ShellSettings settings;
  settings.windows = {main};
  return settings;
}

struct HeadlessPageCalls {
  explicit HeadlessPageCalls(platform::ShellSettings settings = main_window_only(), app::OwnCommands commands = {})
      : shell(std::move(settings)),
        calls(shell, executor, {"Orkano Lumo", "1.0.0", "ai.orkano.lumo", "deb", "orkano"}, std::move(commands)) {}

  platform::HeadlessShell shell;
  platform::Executor executor;
  app::PageCalls calls;
};

}  // namespace lumo::test
