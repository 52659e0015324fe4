// The Windows half of platform/base/os_error.hpp: the system's message table.
#include "platform/windows/base/os_error.hpp"

#include <cstdio>

#include "platform/windows/base/wide.hpp"

namespace lumo::platform {

std::string os_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = n && buffer ? std::wstring(buffer, n) : L"";
  if (buffer) ::LocalFree(buffer);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  if (message.empty()) message = L"unknown error";
  // System error codes are small numbers; HRESULTs are read in hex.
  std::string number = std::to_string(code);
  if (code > 0xFFFF) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", code);
    number = hex;
  }
  return windows::from_wide(message) + " (os error " + number + ")";
}

namespace windows {

std::string hresult_text(HRESULT hr) { return os_error_text(static_cast<unsigned long>(hr)); }

}  // namespace windows
}  // namespace lumo::platform
