/*
 * Starts the installer from a second process that outlives the shell and can start the program
 * again. The shell's half spawns the watch with three environment variables and blocks until a
 * line on its standard output reports the outcome. The watch's half reads and clears those
 * variables, launches the installer, reports, and then waits for the exit code. Both halves share
 * the constants below, so the variable names and report texts must change together.
 */
#include "updater/install/installer_watch.hpp"

#include <cstdio>

#include "platform/base/folders.hpp"
#include "platform/base/process.hpp"
#include "platform/base/shell_execute.hpp"
#include "platform/base/system.hpp"

namespace lumo::updater {
namespace {

// What the shell tells its watch. Read once at the watch's start and never
// passed on, to the installer or to the program started again.
constexpr char kFileVar[] = "LUMO_INSTALLER_WATCH_FILE";
constexpr char kParametersVar[] = "LUMO_INSTALLER_WATCH_PARAMETERS";
constexpr char kProgramVar[] = "LUMO_INSTALLER_WATCH_PROGRAM";

constexpr char kStarted[] = "installer started";
constexpr char kFailed[] = "installer not started: ";

void report(const std::string& line) {
  const std::string text = line + "\n";
  // The newline completes the line the shell reads as one event, and the flush matters because the
  // shell is waiting for it.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool installer_installed(int code) { return code == 0 || code == 3010 || code == 1641; }

Result<void> start_installer_watch(const std::string& file, const std::string& parameters,
                                   const std::filesystem::path& folder, const std::filesystem::path& program,
                                   const std::vector<std::string>& args, const std::filesystem::path& watch_program) {
  std::filesystem::path watch = watch_program;
  if (platform::os_name() == "windows") {
    // "app.exe" becomes "app-watch.exe" in the hand-off folder, keeping the extension.
    watch = folder / (watch_program.stem().native() + std::filesystem::path("-watch").native() +
                      watch_program.extension().native());
    std::error_code ec;
    std::filesystem::copy_file(watch_program, watch, ec);
    if (ec) return fail(ec.message());
  }
  // The program's arguments become the watch's own, which is where it finds them for the restart.
  auto spawned = platform::Command(watch)
                     .args(args)
                     .env(kFileVar, file)
                     .env(kParametersVar, parameters)
                     .env(kProgramVar, platform::path_to_utf8(program))
                     .spawn();
  if (!spawned) return fail(spawned.error());
  // The watch's first line says it; a watch that ends without one failed.
  while (auto event = spawned->events->next()) {
    if (event->kind == platform::ProcessEvent::Kind::Stdout) {
      if (event->text == kStarted) return {};
      // sizeof counts the terminating zero, so 24 - 1 = 23 characters are cut and only the failure
      // text remains.
      if (event->text.starts_with(kFailed)) return fail(event->text.substr(sizeof kFailed - 1));
    }
    if (event->kind == platform::ProcessEvent::Kind::Terminated) break;
  }
  return fail("the installer could not be started");
}

std::optional<int> run_installer_watch_if_asked() {
  const auto file = platform::env_var(kFileVar);
  const auto parameters = platform::env_var(kParametersVar);
  const auto program = platform::env_var(kProgramVar);
  if (!file || !parameters || !program) return std::nullopt;
  // Left set, these would be inherited, and the program started again would act as a watch itself.
  platform::unset_env_var(kFileVar);
  platform::unset_env_var(kParametersVar);
  platform::unset_env_var(kProgramVar);

  auto launched = platform::shell_execute_open(*file, *parameters);
  if (!launched) {
    report(kFailed + launched.error());
    // The program is not started here: the shell is still running and receives the failure text.
    return 1;
  }
  report(kStarted);
  // The shell ends now; nothing of this process or of the program started
  // again writes to its streams.
  platform::quiet_standard_streams();
  const std::optional<int> code = (*launched)->wait();
  // A missing exit code counts as not installed, so the program is started again in that case as
  // well.
  if (code && installer_installed(*code)) return 0;
  std::vector<std::string> args = platform::own_arguments();
  if (!args.empty()) args.erase(args.begin());
  return platform::start_program(platform::path_from_utf8(*program), args) ? 0 : 1;
}

}  // namespace lumo::updater
