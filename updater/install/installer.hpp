#pragma once
// Handing a verified bundle to the installer: the bundle is written into a
// new temporary folder, the installer is started through the desktop shell
// with arguments that update the program and start it again, and the
// process ends with exit code 0.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "updater/feed/updater.hpp"
#include "updater/install/install_method.hpp"

namespace lumo::updater {

// What the bundle's first bytes say it is.
enum class BundleKind { zip, nsis, msi };
std::optional<BundleKind> recognise_bundle(std::span<const std::uint8_t> bundle);

// The two kinds of installer that can be started.
enum class InstallerType { msi, nsis };

// One of the shell's own arguments, escaped for the MSI "LAUNCHAPPARGS"
// property and for an NSIS installer's command line.
std::string msi_escape(std::string_view arg);
std::string nsis_escape(std::string_view arg);

// The parameter text: the argument list joined with single blanks.
// `mode` is "basicUi", "quiet" or "passive" (the default when unset).
// `current_args` are the shell's arguments without the program path.
std::string installer_parameters(InstallerType type, const std::string& installer_path,
                                 const std::optional<std::string>& mode, const std::vector<std::string>& installer_args,
                                 const std::vector<std::string>& current_args);

// The file to start: msiexec.exe in the system folder when SYSTEMROOT is
// known (else by name), or the NSIS installer itself.
std::string installer_program(InstallerType type, const std::string& installer_path,
                              const std::optional<std::string>& systemroot);

// Unpacks a ZIP archive into `folder`. Entries that would land outside it
// (absolute names, ".." steps) and link entries refuse the whole archive
// before anything is written.
Result<void> unpack_zip(std::span<const std::uint8_t> archive, const std::filesystem::path& folder);

// What the hand-off does to the world, replaceable in tests.
struct InstallerPlatform {
  std::function<std::filesystem::path()> temp_dir;
  EnvLookup env;
  // Starts the installer; fails with a text when it could not be started.
  // `folder` is the hand-off's new temporary folder.
  std::function<Result<void>(const std::string& file, const std::string& parameters,
                             const std::filesystem::path& folder)>
      launch;
  // Ends the process with exit code 0; in the product it does not return.
  std::function<void()> exit;
};
// The running system: the user's temp folder, the real environment, the
// desktop shell's "open" through the installer watch (which starts the
// program again when the installer does not install) and an immediate exit
// after flushing stdio.
InstallerPlatform system_installer_platform();

struct InstallRecord {
  std::filesystem::path folder;  // the new temporary folder
  std::filesystem::path installer;  // the file handed to the installer
  InstallerType type = InstallerType::msi;
};

// The hand-off for a verified bundle of `offer`. Fails with a text before
// anything is started; otherwise runs the offer's before-exit hook and
// launches the installer: when it started, calls platform.exit (returns only
// when that exit returns); when it could not be started, fails with the
// launch's text (the before-exit hook has run then).
Result<InstallRecord> install_update(std::span<const std::uint8_t> bundle, const ReleaseOffer& offer,
                                     const InstallerPlatform& platform);

// Download, signature check and hand-off in one.
Result<void> download_and_install(const ReleaseOffer& offer, const PieceCallback& on_piece,
                                  const FinishedCallback& on_finished, const InstallerPlatform& platform);

}  // namespace lumo::updater
