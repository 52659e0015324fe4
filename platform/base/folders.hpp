#pragma once
// The user's well-known folders, and removing a folder that another process
// may still be using.
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace lumo::platform {

// The folders a user knows by name. On Windows they come from the
// known-folder API (so a moved or redirected Documents is found), on Linux
// from the XDG variables and the home folder.
enum class KnownFolder {
  home,
  roaming_data,  // Windows: roaming application data; Linux: $XDG_DATA_HOME
  local_data,  // Windows: local application data; Linux: $XDG_DATA_HOME
  config,  // Windows: roaming application data; Linux: $XDG_CONFIG_HOME
  cache,  // Windows: local application data; Linux: $XDG_CACHE_HOME
  state,  // Windows: local application data; Linux: $XDG_STATE_HOME
  desktop,
  documents,
  downloads,
  pictures,
  music,
  videos,
  temp,
  program,  // the folder the running program is in
};

// The folder's full path as UTF-8, without a trailing separator (unless it
// is a root). Fails with the system's text when the system has none.
Result<std::string> known_folder(KnownFolder folder);
// The folder the running program is in (KnownFolder::program on every system).
Result<std::string> program_folder();

// The process's working folder as UTF-8.
Result<std::string> current_folder();

// A UTF-8 path as the system's path (UTF-16 on Windows, never through the
// C locale's code page).
std::filesystem::path path_from_utf8(const std::string& utf8);

enum class FolderRemoval {
  removed,
  in_use,  // something in it is open, running or a working folder: nothing touched
  not_owned,  // not a folder of this user (or not a folder at all): nothing touched
};

// Removes `folder` with everything in it (links are removed, never followed)
// unless a process, this one included, has a file or folder in it open, runs
// from it or works in it. Fails with the system's text when the folder
// cannot be read or removed; what was removed by then stays removed.
Result<FolderRemoval> remove_folder_unless_in_use(const std::filesystem::path& folder);

}  // namespace lumo::platform
