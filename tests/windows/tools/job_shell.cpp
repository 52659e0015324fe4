// Plays a shell that dies outright: starts the test helper bound to the
// shell's life, prints the helper's process id, and ends itself by
// TerminateProcess, so no clean-up of its own runs.
#include <windows.h>

#include <cstdio>

#include "platform/base/process.hpp"

int main() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path helper = std::filesystem::path(self).parent_path() / L"lumo-win-helper.exe";
  auto started = lumo::platform::Command(helper).args({"sleep", "60000"}).end_with_shell().spawn();
  if (!started) {
    std::printf("failed: %s\n", started.error().c_str());
    return 2;
  }
  std::printf("%lld\n", static_cast<long long>(started->child->pid()));
  std::fflush(stdout);
  ::TerminateProcess(::GetCurrentProcess(), 9);
  return 3;
}
