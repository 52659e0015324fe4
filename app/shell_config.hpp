#pragma once
// The built-in, read-only configuration, composed from each subsystem's own
// settings type.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/shell/web_shell.hpp"
#include "updater/feed/settings.hpp"

namespace lumo::app {

struct ProductInfo {
  std::string name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string author;
  std::string description;
};

struct BundleSettings {
  std::array<std::string, 5> icons;
  std::string backend_program;  // shipped beside the shell, e.g. "binaries/orkano"
};

struct ShellConfig {
  ProductInfo product;
  platform::WindowSettings window;
  BundleSettings bundle;
  updater::UpdaterConfig updater;
  updater::PackageKind package_kind = updater::PackageKind::unknown;
  std::vector<std::uint16_t> candidate_ports;
};

const ShellConfig& shell_config();

// The page the window shows when the backend ended by itself after the
// hand-over, served on the asset origin beside the splash.
inline constexpr char kEngineStoppedPage[] = "engine-stopped.html";

// The embedded assets served on the asset origin: the splash page, its font
// and the engine-stopped notice.
std::span<const platform::Asset> splash_assets();

// "binaries/orkano" -> "orkano": the name the child-process service resolves.
std::string program_name(const std::string& shipped);

}  // namespace lumo::app
