/*
 * Creates folders and writes new files through Win32, turning a failed call into the system's
 * error text. A NewFile owns its handle from create until close or destruction, with kNone meaning
 * it holds none. Only close reports a failed closing; the destructor drops it.
 */
#include <windows.h>

#include <algorithm>

#include "platform/base/files.hpp"

namespace lumo::platform {
namespace {

Error last_failure() { return fail(os_error_text(static_cast<int>(::GetLastError()))); }

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<void> make_private_folder(const std::filesystem::path& folder) {
  if (!::CreateDirectoryW(folder.c_str(), nullptr)) return last_failure();
  return {};
}

Result<void> make_or_keep_folder(const std::filesystem::path& folder) {
  // A plain file of that name also gives ERROR_ALREADY_EXISTS, so the attributes decide below; a
  // junction or symbolic link is refused too.
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return last_failure();
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_failure();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(os_error_text(ERROR_DIRECTORY));
  return {};
}

// No security attributes: the handle is not inherited.
Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails when the path exists, so nothing is overwritten.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_failure();
  return NewFile(reinterpret_cast<std::intptr_t>(h));
}

NewFile::~NewFile() {
  if (handle_ != kNone) ::CloseHandle(handle_of(handle_));
}

Result<void> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    // WriteFile takes at most a DWORD's worth at a time.
    DWORD written = 0;
    // 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(handle_of(handle_), data, chunk, &written, nullptr)) return last_failure();
    data += written;
    size -= written;
  }
  return {};
}

Result<void> NewFile::close() {
  if (handle_ == kNone) return {};
  // The handle is forgotten before the result is known, so the destructor cannot close it again.
  if (!::CloseHandle(handle_of(std::exchange(handle_, kNone)))) return last_failure();
  return {};
}

void remove_file(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

}  // namespace lumo::platform
