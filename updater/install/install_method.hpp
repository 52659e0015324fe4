#pragma once
// How this copy of the shell was installed, as reported with every update
// check: "appimage", "msi" or "binary".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lumo::updater {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// APPIMAGE present (any value) wins; then the executable's path text begins
// with PROGRAMFILES or PROGRAMFILES(X86), compared raw and case-sensitively;
// anything else, also an unknown path, is "binary".
std::string_view detect_install_method(const EnvLookup& env, const Result<std::filesystem::path>& executable);

// The same, for the running process and its environment.
std::string_view detect_install_method();

}  // namespace lumo::updater
