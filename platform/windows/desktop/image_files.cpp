// Image files named by pages: a local file on a local drive only. A network
// path would make the system connect out (and offer the user's credentials),
// and a device name opens a device, not a file.
#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/base/os_error.hpp"
#include "platform/desktop/images.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {
namespace {

// CON, NUL, COM1, LPT9, ... name a device in any folder, with any extension.
bool device_name(std::wstring part) {
  const auto dot = part.find(L'.');
  if (dot != std::wstring::npos) part.resize(dot);
  while (!part.empty() && (part.back() == L' ' || part.back() == L'.')) part.pop_back();
  for (auto& c : part) c = static_cast<wchar_t>(std::towupper(c));
  static const wchar_t* const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
  for (const auto* n : kNames)
    if (part == n) return true;
  return part.size() == 4 && (part.starts_with(L"COM") || part.starts_with(L"LPT")) && part[3] >= L'0' &&
         part[3] <= L'9';
}

}  // namespace

Result<void> check_image_path(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  const std::string name = windows::from_wide(text);
  const auto refused = [&](const char* why) { return fail("the image path " + name + " is not allowed: " + why); };
  const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (text.size() >= 2 && sep(text[0]) && sep(text[1])) return refused("network and device paths are not read");
  // A drive letter, a colon and a separator, or the current drive's root;
  // nothing relative to a current folder.
  const bool drive = text.size() >= 3 && std::iswalpha(text[0]) && text[1] == L':' && sep(text[2]);
  if (!drive && !(!text.empty() && sep(text[0]))) return fail("the image path must be absolute: " + name);
  std::size_t start = drive ? 3 : 1;
  while (start <= text.size()) {
    const auto end = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), sep) - text.begin();
    const std::wstring part = text.substr(start, static_cast<std::size_t>(end) - start);
    if (part.find(L':') != std::wstring::npos) return refused("a name holds a colon");
    if (!part.empty() && device_name(part)) return refused("a name is a device");
    start = static_cast<std::size_t>(end) + 1;
  }
  // The drive it lies on, as the system resolves it: never a network share.
  wchar_t full[MAX_PATH * 2];
  const DWORD n = ::GetFullPathNameW(text.c_str(), MAX_PATH * 2, full, nullptr);
  if (n == 0 || n >= MAX_PATH * 2) return refused("it cannot be resolved");
  if (sep(full[0]) && sep(full[1])) return refused("network and device paths are not read");
  const wchar_t root[] = {full[0], L':', L'\\', 0};
  if (full[1] != L':' || ::GetDriveTypeW(root) == DRIVE_REMOTE) return refused("the drive is a network share");
  return {};
}

Result<std::vector<std::uint8_t>> read_image_bytes(const std::filesystem::path& path) {
  const std::string name = windows::from_wide(path.wstring());
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return fail("no image file at " + name);
    // A folder cannot be opened this way: the system says access is denied.
    const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return fail("no image file at " + name + " (not a regular file)");
    return fail("cannot read " + name + ": " + os_error_text(error));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail("no image file at " + name + " (not a regular file)");
  const std::uint64_t size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  if (size > kMaxEncodedImageBytes) return fail("the image file " + name + " is too large");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr))
      return fail("cannot read " + name + ": " + os_error_text(::GetLastError()));
    if (n == 0) break;
    done += n;
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace lumo::platform
