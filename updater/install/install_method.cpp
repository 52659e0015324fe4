#include "updater/install/install_method.hpp"

#include "platform/base/system.hpp"
#ifdef _WIN32
#include "platform/windows/base/wide.hpp"
#endif
#include "updater/verify/minisign.hpp"

namespace lumo::updater {

std::string_view detect_install_method(const EnvLookup& env,
                                       const Result<std::filesystem::path>& executable) {
  if (env("APPIMAGE")) return "appimage";
  if (!executable) return "binary";
#ifdef _WIN32
  // Windows paths are UTF-16 and may hold a lone surrogate, which the
  // library's own conversion refuses with an exception.
  const std::string path = platform::windows::from_wide(executable->native());
#else
  const std::string path = platform::to_valid_utf8(executable->string());
#endif
  for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    auto value = env(name);
    // A value that is not valid Unicode counts as empty.
    if (!value || value->empty() || !is_valid_utf8(*value)) continue;
    if (path.starts_with(*value)) return "msi";
  }
  return "binary";
}

std::string_view detect_install_method() {
  return detect_install_method(platform::env_var, platform::own_executable());
}

}  // namespace lumo::updater
