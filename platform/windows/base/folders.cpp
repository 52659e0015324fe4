/*
 * Looks up the user's standard folders and the current one, and removes a folder tree unless
 * something in it is in use. Removal first walks the tree, gathering one open handle per entry in
 * a list shared by the later steps. Files are then marked and closed, and after them the folders.
 * Until the first marked file is closed, any failure leaves the tree as it was.
 */
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/base/folders.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::platform {
namespace {

using windows::from_wide;

Result<std::string> from_known_folder_api(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  // KF_FLAG_DONT_VERIFY: a folder the user never opened is still its path.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  // Copied before the buffer is freed; the buffer is freed on failure as well.
  std::wstring path = SUCCEEDED(hr) && folder ? folder : L"";
  ::CoTaskMemFree(folder);
  if (FAILED(hr)) return fail(os_error_text(static_cast<unsigned long>(hr)));
  if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return from_wide(path);
}

struct Entry {
  std::wstring path;
  bool folder = false;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Holds every entry of the folder open with no sharing at all, so that no
// one can open (or, while it is held, delete or rename) any of them; closed
// when the removal ends either way.
struct Held {
  // For a folder holding a.txt and sub\b.txt the list can read a.txt, sub\b.txt, sub, top.
  std::vector<Entry> entries;  // children before their folder
  ~Held() {
    for (auto& e : entries)
      if (e.handle != INVALID_HANDLE_VALUE) ::CloseHandle(e.handle);
  }
};

enum class Step { ok, in_use, failed };

struct Walk {
  Held held;
  DWORD error = 0;

  // Sharing refused: some process has the entry open.
  Step open(std::wstring path, bool folder) {
    // A link is opened as itself, so deleting it leaves its target alone. CreateFileW opens a
    // folder only with FILE_FLAG_BACKUP_SEMANTICS.
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
    // DELETE access is what marking for deletion needs later.
    HANDLE h = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? Step::in_use : Step::failed;
    }
    held.entries.push_back({std::move(path), folder, h});
    return Step::ok;
  }

  // A folder's entries (links not followed) are listed before the folder
  // itself is held, since listing opens it again.
  Step folder(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      return error == ERROR_SHARING_VIOLATION ? Step::in_use : Step::failed;
    }
    Step step = Step::ok;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      const bool is_link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      // A link to a folder is not entered but is recorded as a folder, so it goes in the folder
      // pass.
      step = is_folder && !is_link ? folder(child) : open(child, is_folder);
    } while (step == Step::ok && ::FindNextFileW(find, &found));
    // With step still ok, the loop ended because FindNextFileW returned false; its error must be
    // read before FindClose can change it.
    if (step == Step::ok && ::GetLastError() != ERROR_NO_MORE_FILES) {
      error = ::GetLastError();
      step = Step::failed;
    }
    ::FindClose(find);
    return step == Step::ok ? open(path, true) : step;
  }
};

// The mark takes effect when the handle closes, so until then it can be taken back by passing
// false.
bool mark_for_deletion(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = remove ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

}  // namespace

Result<std::string> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::home: return from_known_folder_api(FOLDERID_Profile);
    case KnownFolder::roaming_data:
    case KnownFolder::config: return from_known_folder_api(FOLDERID_RoamingAppData);
    // These three share one folder, as do roaming_data and config above, so callers must keep
    // their names apart inside it.
    case KnownFolder::local_data:
    case KnownFolder::cache:
    case KnownFolder::state: return from_known_folder_api(FOLDERID_LocalAppData);
    case KnownFolder::desktop: return from_known_folder_api(FOLDERID_Desktop);
    case KnownFolder::documents: return from_known_folder_api(FOLDERID_Documents);
    case KnownFolder::downloads: return from_known_folder_api(FOLDERID_Downloads);
    case KnownFolder::pictures: return from_known_folder_api(FOLDERID_Pictures);
    case KnownFolder::music: return from_known_folder_api(FOLDERID_Music);
    case KnownFolder::videos: return from_known_folder_api(FOLDERID_Videos);
    case KnownFolder::temp: return path_to_utf8(temp_dir());
    case KnownFolder::program: return program_folder();
  }
  return fail("unknown folder");
}

Result<std::string> current_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return fail(os_error_text(::GetLastError()));
    // On success n leaves out the terminator; when the buffer is too small n is the size needed
    // with it. A path of 300 characters first returns 301, then 300 in a buffer of 301. The loop
    // repeats because the current folder may change between calls.
    if (n < buffer.size()) {
      buffer.resize(n);
      return from_wide(buffer);
    }
    buffer.resize(n);
  }
}

std::filesystem::path path_from_utf8(const std::string& utf8) { return std::filesystem::path(windows::to_wide(utf8)); }

Result<FolderRemoval> remove_folder_unless_in_use(const std::filesystem::path& folder) {
  const std::wstring top = folder.wstring();
  const DWORD attributes = ::GetFileAttributesW(top.c_str());
  // A folder that does not exist is an error here, not a removal.
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(os_error_text(::GetLastError()));
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return FolderRemoval::not_owned;

  // Its destructor closes whatever handles are still held, on each return below.
  Walk walk;
  const Step step = walk.folder(top);
  if (step == Step::in_use) return FolderRemoval::in_use;
  if (step == Step::failed) return fail(os_error_text(walk.error));

  // Every file is marked before any goes: one that refuses (a program that
  // is running) unmarks the others and the folder stays whole.
  auto& entries = walk.held.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].folder) continue;
    if (mark_for_deletion(entries[i].handle, true)) continue;
    // Read before the unmarking calls, which would replace it.
    const DWORD error = ::GetLastError();
    for (std::size_t j = 0; j < i; ++j)
      if (!entries[j].folder) mark_for_deletion(entries[j].handle, false);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return FolderRemoval::in_use;
    return fail(os_error_text(error));
  }
  // Closing the handles carries out the deletions. It has to come before the folder pass, because
  // a folder that still has entries refuses the mark.
  for (auto& e : entries) {
    if (e.folder) continue;
    ::CloseHandle(e.handle);
    // Cleared so that Held does not close the same handle twice.
    e.handle = INVALID_HANDLE_VALUE;
  }
  // Then the folders, each after its children.
  for (auto& e : entries) {
    if (!e.folder) continue;
    const bool marked = mark_for_deletion(e.handle, true);
    const DWORD error = ::GetLastError();
    ::CloseHandle(e.handle);
    e.handle = INVALID_HANDLE_VALUE;
    // The files are gone by now, so a failure here leaves the remaining folders behind.
    if (!marked) return fail(os_error_text(error));
  }
  return FolderRemoval::removed;
}

}  // namespace lumo::platform
