#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/os_error.hpp"
#include "platform/base/display_scaling.hpp"
#include "platform/base/log.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"
#include "platform/base/utf8.hpp"

namespace lumo::platform {
namespace {

using windows::from_wide;

std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

// The arguments as Windows holds them (wide), as UTF-8.
std::vector<std::string> wide_arguments() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return out;
  for (int i = 0; i < count; ++i) out.push_back(from_wide(argv[i]));
  ::LocalFree(argv);
  return out;
}

// UTF-16 to UTF-8 keeping an unpaired surrogate as its own three-byte form
// (so the text stays recognisably not valid Unicode, as a byte string with an
// invalid sequence does on Linux).
std::string to_utf8_keeping_invalid(std::wstring_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = static_cast<char16_t>(in[i]);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool paired = high && i + 1 < in.size() && static_cast<char16_t>(in[i + 1]) >= 0xDC00 &&
                        static_cast<char16_t>(in[i + 1]) <= 0xDFFF;
    if (c >= 0xD800 && c <= 0xDFFF && !paired) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      continue;
    }
    const std::size_t len = paired ? 2 : 1;
    out += from_wide(in.substr(i, len));
    i += len - 1;
  }
  return out;
}

}  // namespace

std::string_view os_name() { return "windows"; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Result<std::filesystem::path> own_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(os_error_text(::GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail("the executable's path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

const std::vector<std::string>& own_arguments() { return arguments(); }

// The library's own conversion throws on a lone surrogate.
std::string path_to_utf8(const std::filesystem::path& path) { return from_wide(path.native()); }

// main's argv is in the ANSI code page, which cannot hold every file name;
// the wide command line can. The given argv is used only when it is not the
// process's own (a caller recording a list of its own).
void claim_display_scaling() {
  if (::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
      ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))
    return;
  const DWORD error = ::GetLastError();
  // Already per-monitor (a manifest, a host) is no refusal.
  if (::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()) == DPI_AWARENESS_PER_MONITOR_AWARE)
    return;
  const std::string line =
      "per-monitor DPI awareness was refused (" + os_error_text(error) + "): pages are scaled by the system";
  log_note(line);
}

void set_own_arguments(int argc, char** argv) {
  auto wide = wide_arguments();
  if (static_cast<int>(wide.size()) == argc) {
    arguments() = std::move(wide);
    return;
  }
  arguments().clear();
  for (int i = 0; i < argc; ++i) arguments().push_back(to_valid_utf8(argv[i]));
}

std::optional<std::string> env_var(const std::string& name) {
  const std::wstring wname = windows::to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return to_utf8_keeping_invalid(value);
    }
    value.resize(n);
  }
}

void unset_env_var(const std::string& name) { ::SetEnvironmentVariableW(windows::to_wide(name).c_str(), nullptr); }

std::filesystem::path user_data_dir(const std::string& identifier) {
  wchar_t* folder = nullptr;
  std::filesystem::path base;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder) == S_OK) base = folder;
  ::CoTaskMemFree(folder);
  if (base.empty()) base = temp_dir();
  return base / windows::to_wide(identifier);
}

std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring path(buffer, n);
  if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return std::filesystem::path(path);
}

}  // namespace lumo::platform
