#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/base/os_error.hpp"
#include "platform/windows/base/com_apartment.hpp"
#include "platform/base/shell_execute.hpp"
#include "platform/base/windows_cmdline.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {
namespace {

class ShellProcess final : public ShellLaunch {
 public:
  explicit ShellProcess(HANDLE process) : process_(process) {}
  ~ShellProcess() override {
    if (process_) ::CloseHandle(process_);
  }
  std::optional<int> wait() override {
    if (!process_ || ::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
    return static_cast<int>(code);
  }

 private:
  HANDLE process_;
};

}  // namespace

Result<std::unique_ptr<ShellLaunch>> shell_execute_open(const std::string& file, const std::string& parameters) {
  // The shell's own launchers may use COM; this thread may never have set it up.
  std::optional<windows::ComApartment> com(std::in_place, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wfile = windows::to_wide(file);
  const std::wstring wparams = windows::to_wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle, so its end can be waited for; no error box of the
  // shell's own (the caller reports the failure); done before returning.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wfile.c_str();
  info.lpParameters = wparams.c_str();
  info.nShow = SW_SHOW;
  const BOOL started = ::ShellExecuteExW(&info);
  const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  com.reset();
  if (!started) return fail(os_error_text(error));
  return std::unique_ptr<ShellLaunch>(std::make_unique<ShellProcess>(info.hProcess));
}

}  // namespace lumo::platform

namespace lumo::platform {

void quiet_standard_streams() {
  // A write to a pipe whose reader has gone fails here, harmlessly; the
  // C streams are pointed away all the same.
  (void)std::freopen("NUL", "w", stdout);
  (void)std::freopen("NUL", "w", stderr);
}

Result<void> start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::wstring path = program.wstring();
  std::wstring line = windows::to_wide(build_command_line(windows::from_wide(path), args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail(os_error_text(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace lumo::platform
