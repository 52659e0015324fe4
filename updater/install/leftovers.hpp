#pragma once
// Installer folders left behind by earlier updates: the hand-off cannot
// remove its own (the process ends while the installer runs from it), so
// the next start does.
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::updater {

// The hand-off's folder name: product name, "-", version, "-updater-", then
// the random part.
std::string installer_folder_name(std::string_view product_name, std::string_view version,
                                  std::string_view random_part);

// Whether `name` is one installer_folder_name makes for `product_name`: a
// version as the hand-off writes it and 6 random letters and digits.
bool is_installer_folder_name(std::string_view name, std::string_view product_name);

// Removes every folder in `temp` (not below) whose name is an installer
// folder name of `product_name` and that no process uses; a folder in use is
// left whole for a later start. Every folder that cannot be removed (and a
// `temp` that cannot be read) gives one line on standard error and nothing
// else. Returns the folders removed. Stops between folders when asked.
std::vector<std::filesystem::path> remove_leftover_installer_folders(const std::filesystem::path& temp,
                                                                     std::string_view product_name,
                                                                     std::stop_token stop = {});

}  // namespace lumo::updater
