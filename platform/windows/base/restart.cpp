#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/restart.hpp"
#include "platform/base/single_instance.hpp"
#include "platform/base/system.hpp"
#include "platform/base/windows_cmdline.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {

// Windows cannot replace a running image: a new process of the same
// executable is started with the same arguments and this one ends.
void restart_process() {
  auto exe = own_executable();
  std::fflush(nullptr);
  if (!exe) std::_Exit(1);
  std::vector<std::string> args = own_arguments();
  if (!args.empty()) args.erase(args.begin());
  // The new copy must not find this process's mutex and take itself for a
  // second launch: the lock goes before the new copy is started.
  release_instance_locks();
  const std::wstring program = exe->wstring();
  std::wstring line = windows::to_wide(build_command_line(windows::from_wide(program), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    std::_Exit(1);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  std::_Exit(0);
}

}  // namespace lumo::platform
