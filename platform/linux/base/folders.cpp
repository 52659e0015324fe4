/*
 * Resolves the user's folders from environment variables, the password database and fixed names
 * under home, and deletes a folder tree when no readable process is found using it. Home and XDG
 * lookups build paths as text without checking that they exist. Removal first collects the device
 * and inode pairs of the tree's entries, then compares that set with what the links under /proc
 * lead to, and deletes after finding no match.
 */
#include "platform/base/folders.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/system.hpp"

#include <dirent.h>
#include <pwd.h>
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

// Whether `path` (followed, as the kernel's links under /proc are) is one of `ids`.
bool names_one_of(const std::string& path, const std::set<FileId>& ids) {
  struct stat st {};
  // stat follows the link to the file itself, so a match holds whatever path the process used to
  // open it. A link that cannot be followed counts as no match.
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
    // Process folders have names that start with a digit; entries such as "self" or "meminfo" are
    // passed over.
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

// Keeps the first character, so "/home/a//" becomes "/home/a" while "/" stays "/".
std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A non-empty HOME wins over the password database, and "/" is the last resort, so the result is
// never empty.
std::string home_folder() {
  if (auto home = env_var("HOME"); home && !home->empty()) return without_trailing_slash(*home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return without_trailing_slash(pw->pw_dir);
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path (relative
// ones are to be ignored), else its default under the home folder.
std::string xdg_folder(const char* variable, const char* under_home) {
  if (auto v = env_var(variable); v && !v->empty() && v->front() == '/') return without_trailing_slash(*v);
  const std::string home = home_folder();
  // A home of "/" is dropped before joining, which gives "/.config" rather than "//.config".
  return (home == "/" ? "" : home) + "/" + under_home;
}

}  // namespace

Result<std::string> known_folder(KnownFolder folder) {
  const auto under_home = [](const char* name) {
    const std::string home = home_folder();
    return (home == "/" ? "" : home) + "/" + name;
  };
  switch (folder) {
    case KnownFolder::home: return home_folder();
    case KnownFolder::roaming_data:
    // Both kinds share one folder, since XDG has a single base folder for user data.
    case KnownFolder::local_data: return xdg_folder("XDG_DATA_HOME", ".local/share");
    case KnownFolder::config: return xdg_folder("XDG_CONFIG_HOME", ".config");
    case KnownFolder::cache: return xdg_folder("XDG_CACHE_HOME", ".cache");
    case KnownFolder::state: return xdg_folder("XDG_STATE_HOME", ".local/state");
    case KnownFolder::desktop: return under_home("Desktop");
    case KnownFolder::documents: return under_home("Documents");
    case KnownFolder::downloads: return under_home("Downloads");
    case KnownFolder::pictures: return under_home("Pictures");
    case KnownFolder::music: return under_home("Music");
    case KnownFolder::videos: return under_home("Videos");
    case KnownFolder::temp: return without_trailing_slash(path_to_utf8(temp_dir()));
    case KnownFolder::program: return program_folder();
  }
  return fail("unknown folder");
}

Result<std::string> current_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail(ec.message());
  return path_to_utf8(cwd);
}

std::filesystem::path path_from_utf8(const std::string& utf8) { return std::filesystem::path(utf8); }

Result<FolderRemoval> remove_folder_unless_in_use(const std::filesystem::path& folder) {
  struct stat top {};
  // lstat does not follow a symbolic link, so a link at this path ends as not_owned instead of
  // leading to its target.
  if (::lstat(folder.c_str(), &top) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(top.st_mode) || top.st_uid != ::geteuid()) return FolderRemoval::not_owned;

  // The set starts with the folder itself, because the iterator yields only what lies below it.
  std::set<FileId> ids{{top.st_dev, top.st_ino}};
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  // A walk that stopped early leaves ids incomplete, so it fails here before anything is deleted.
  if (ec) return fail(ec.message());
  if (held_by_a_process(ids)) return FolderRemoval::in_use;

  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(ec.message());
  return FolderRemoval::removed;
}

}  // namespace lumo::platform
