#pragma once
// The installer watch: the program must not be lost when the installer does
// not install (the user declines its elevation prompt, it fails, or it
// cannot be started). A small process of the program's own starts the
// installer, tells the shell whether it started, waits for it and starts the
// program again when it ends without having installed. A successful
// installer starts the new version itself.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lumo::updater {

// Whether an installer's exit code means it installed: 0, and the Windows
// Installer's "restart required" (3010) and "restart started" (1641).
bool installer_installed(int code);

// In the shell: starts the watch (`watch_program`, the program itself),
// which starts `file` with `parameters`, and returns once the watch has said
// whether that worked (its failure text when not). `program` and `args` are
// what the watch starts again. On Windows the watch runs from a copy in
// `folder`, so the installer finds the installed program file free to
// replace.
Result<void> start_installer_watch(const std::string& file, const std::string& parameters,
                                   const std::filesystem::path& folder, const std::filesystem::path& program,
                                   const std::vector<std::string>& args, const std::filesystem::path& watch_program);

// The program's first step: when this process is a watch, it does the
// watch's work and gives the exit status; nullopt for any other run.
std::optional<int> run_installer_watch_if_asked();

}  // namespace lumo::updater
