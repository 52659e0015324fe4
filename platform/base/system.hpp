#pragma once
// Facts about the running process and the machine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lumo::platform {

// The system's name in update feeds: "linux" or "windows".
std::string_view os_name();

std::uint32_t own_pid();
// Full path of the running executable.
Result<std::filesystem::path> own_executable();
// The arguments the process was started with, the program path first.
const std::vector<std::string>& own_arguments();
void set_own_arguments(int argc, char** argv);

// Environment lookup; nullopt when the variable is not set.
std::optional<std::string> env_var(const std::string& name);
// Removes the variable from this process's environment (and its children's).
void unset_env_var(const std::string& name);

// A path's text as UTF-8, what is not valid Unicode (bytes on Linux, a lone
// surrogate on Windows) replaced with U+FFFD. Never throws.
std::string path_to_utf8(const std::filesystem::path& path);

// Per-user data folder for an application identifier.
std::filesystem::path user_data_dir(const std::string& identifier);
// The user's temporary-files folder.
std::filesystem::path temp_dir();

// Cryptographically random letters and digits.
std::string random_alnum(std::size_t count);

}  // namespace lumo::platform
