// The known folders that are the same on every system.
#include "platform/base/folders.hpp"

#include "platform/base/system.hpp"

namespace lumo::platform {

Result<std::string> program_folder() {
  auto exe = own_executable();
  if (!exe) return fail(exe.error());
  return path_to_utf8(exe->parent_path());
}

}  // namespace lumo::platform
