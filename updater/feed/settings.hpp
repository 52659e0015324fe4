#pragma once
// What the updater is configured with, and what it knows about the program
// it updates. The assembly fills both from the built-in configuration; tests
// fill them directly.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lumo::updater {

// What the shipped configuration says about updates: the feed, its key, the
// transport's allowances and the installer's mode and arguments.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;  // base64 of a minisign public key file
  std::string extra_ca_file;  // test builds: one more trusted CA
  bool dangerous_insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::optional<std::string> installer_mode;
  std::vector<std::string> installer_args;
};

// The kind of package the program was delivered in.
enum class PackageKind { deb, rpm, appimage, msi, nsis, unknown };

// The name sent to the feed ("unknown" for a kind that is not recognised).
std::string_view feed_name(PackageKind kind);
// Reads a recorded kind; anything unrecognised is PackageKind::unknown.
PackageKind package_kind_from_name(std::string_view name);

// Fixed when the program is built.
std::string_view build_os_name();  // "linux", "windows"
std::string_view build_arch_name();  // "x86_64", ...

// The program being updated, as it runs: what it is, where, and how it was started.
struct RunningProgram {
  std::string product_name;
  std::string current_version;  // semantic-version text, e.g. "1.44.30"
  std::string os{build_os_name()};
  std::string arch{build_arch_name()};
  PackageKind package_kind = PackageKind::unknown;
  std::vector<std::string> args;  // the program's own arguments
  // The running program file, or the system's text of why it is not known.
  Result<std::filesystem::path> executable = Error{"the running program's path is not known"};
};

// The host that serves the feed: that of the first feed address ("" when
// there is none that parses).
std::string feed_host(const UpdaterConfig& config);

// Checked when the settings are loaded at start: feed addresses must be
// HTTPS unless insecure transport is explicitly allowed.
Result<void> validate_settings(const UpdaterConfig& config);

}  // namespace lumo::updater
