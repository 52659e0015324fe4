#include "updater/install/install_method.hpp"

#include "platform/base/system.hpp"
#include "updater/verify/minisign.hpp"
#include "platform/base/utf8.hpp"

namespace lumo::updater {

std::string_view detect_install_method(const EnvLookup& env, const Result<std::filesystem::path>& executable) {
  if (env("APPIMAGE")) return "appimage";
  if (!executable) return "binary";
  // A Windows path may hold a lone surrogate, and a Linux path any bytes.
  const std::string path = platform::path_to_utf8(*executable);
  for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)"}) {
    auto value = env(name);
    // A value that is not valid Unicode counts as empty.
    if (!value || value->empty() || !platform::is_valid_utf8(*value)) continue;
    if (path.starts_with(*value)) return "msi";
  }
  return "binary";
}

std::string_view detect_install_method() {
  return detect_install_method(platform::env_var, platform::own_executable());
}

}  // namespace lumo::updater
