#include "platform/base/folders.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace lumo::platform {
namespace {

using FileId = std::pair<dev_t, ino_t>;

std::string error_text(int err) { return std::strerror(err); }

// Whether `path` (followed, as the kernel's links under /proc are) is one of `ids`.
bool names_one_of(const std::string& path, const std::set<FileId>& ids) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && ids.contains({st.st_dev, st.st_ino});
}

// What every process can see of: its open files, working and root folders
// and program. Processes of other users that cannot be read are skipped:
// they cannot reach this user's private folder either.
bool held_by_a_process(const std::set<FileId>& ids) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool held = false;
  while (!held) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    for (const char* link : {"/cwd", "/root", "/exe"})
      if (names_one_of(base + link, ids)) held = true;
    if (held) break;
    const std::string fd_dir = base + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      if (names_one_of(fd_dir + "/" + f->d_name, ids)) {
        held = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return held;
}

}  // namespace

Result<FolderRemoval> remove_folder_unless_in_use(const std::filesystem::path& folder) {
  struct stat top {};
  if (::lstat(folder.c_str(), &top) != 0) return fail(error_text(errno));
  if (!S_ISDIR(top.st_mode) || top.st_uid != ::geteuid()) return FolderRemoval::not_owned;

  std::set<FileId> ids{{top.st_dev, top.st_ino}};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  if (ec) return fail(ec.message());
  if (held_by_a_process(ids)) return FolderRemoval::in_use;

  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(ec.message());
  return FolderRemoval::removed;
}

}  // namespace lumo::platform
