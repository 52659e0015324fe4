#pragma once
// Removing a folder that another process may still be using.
#include <filesystem>

#include "platform/base/result.hpp"

namespace lumo::platform {

enum class FolderRemoval {
  removed,
  in_use,     // something in it is open, running or a working folder: nothing touched
  not_owned,  // not a folder of this user (or not a folder at all): nothing touched
};

// Removes `folder` with everything in it (links are removed, never followed)
// unless a process, this one included, has a file or folder in it open, runs
// from it or works in it. Fails with the system's text when the folder
// cannot be read or removed; what was removed by then stays removed.
Result<FolderRemoval> remove_folder_unless_in_use(const std::filesystem::path& folder);

}  // namespace lumo::platform
