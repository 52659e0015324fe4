#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <optional>

#include "platform/base/open_address.hpp"
#include "platform/base/os_error.hpp"
#include "platform/windows/base/com_apartment.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {

Result<void> open_address(const std::string& address) {
  // The handler may be started through COM; this thread may never have set it up.
  std::optional<windows::ComApartment> com(std::in_place, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring target = windows::to_wide(address);
  const auto code =
      reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD error = ::GetLastError();
  com.reset();
  // ShellExecuteW reports success as a value above 32.
  if (code <= 32)
    return fail("cannot open " + address + ": " + os_error_text(error ? error : static_cast<unsigned long>(code)));
  return {};
}

}  // namespace lumo::platform
