#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/base/shell_execute.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {

void shell_execute_open(const std::string& file, const std::string& parameters) {
  // The shell's own launchers may use COM; this thread may never have set it up.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wfile = windows::to_wide(file);
  const std::wstring wparams = windows::to_wide(parameters);
  ::ShellExecuteW(nullptr, L"open", wfile.c_str(), wparams.c_str(), nullptr, SW_SHOW);
  if (SUCCEEDED(com)) ::CoUninitialize();
}

}  // namespace lumo::platform
