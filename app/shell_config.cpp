/*
 * Builds the program's fixed settings and its table of in-memory pages on first use, then hands
 * out views of them for the rest of the run. Build-specific values come from the build constants,
 * ports from the backend's candidate list and page bytes from the embedded views.
 */
#include "app/shell_config.hpp"

#include "app/build_values.hpp"
#include "backend/ports.hpp"

namespace lumo::app {
namespace embedded {
extern const std::string_view index_html;
extern const std::string_view font_woff2;
extern const std::string_view engine_stopped_html;
}  // namespace embedded

const ShellConfig& shell_config() {
  static const ShellConfig config = [] {
    ShellConfig c;
    c.product = {"Orkano Lumo", build::kVersion, "ai.orkano.lumo",
                 "orkano-lumo", "Orkano",        "Orkano Lumo \u2014 native shell"};
    auto& w = c.window;
    w.label = "main";
    w.title = "Orkano Lumo";
    w.url = "index.html";
    w.width = 1280;
    w.height = 800;
    w.min_width = 800;
    w.min_height = 600;
    // The same 24/255 grey that the reference splash bench paints; change both together, or the
    // two windows no longer compare.
    w.background[0] = w.background[1] = w.background[2] = 24;
    w.resizable = w.visible = w.focused = true;
    w.centered = false;
    c.bundle = {{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
                "binaries/orkano"};
    c.updater.endpoints = {build::kFeedUrl};
    c.updater.pubkey = build::kUpdaterPubkey;
    c.updater.extra_ca_file = build::kExtraCaFile;
    c.package_kind = updater::package_kind_from_name(build::kPackageKind);
    c.candidate_ports = {backend::kCandidatePorts.begin(), backend::kCandidatePorts.end()};
    return c;
  }();
  return config;
}

std::span<const platform::Asset> splash_assets() {
  // Static because the returned span only points at the array; a plain local would be gone by the
  // time the caller reads it.
  static const platform::Asset assets[] = {
      {"index.html", "text/html", embedded::index_html},
      {"bricolage-grotesque.woff2", "font/woff2", embedded::font_woff2},
      {kEngineStoppedPage, "text/html", embedded::engine_stopped_html},
  };
  return assets;
}

std::string program_name(const std::string& shipped) {
  // "binaries/orkano" has its last slash at index 8, so the name starts at 9; without a slash the
  // text is returned whole.
  const auto slash = shipped.find_last_of('/');
  return slash == std::string::npos ? shipped : shipped.substr(slash + 1);
}

}  // namespace lumo::app
