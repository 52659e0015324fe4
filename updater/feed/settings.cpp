/*
 * Maps package kinds to feed names and back, names the build's platform, and reads the feed host
 * and transport rule from the configuration. package_kind_from_name searches feed_name's own
 * output, so both directions share one spelling.
 */
#include "updater/feed/settings.hpp"

#include "common/url.hpp"
#include "platform/base/system.hpp"

namespace lumo::updater {

std::string_view feed_name(PackageKind kind) {
  switch (kind) {
    case PackageKind::deb: return "deb";
    case PackageKind::rpm: return "rpm";
    case PackageKind::appimage: return "appimage";
    case PackageKind::msi: return "msi";
    case PackageKind::nsis: return "nsis";
    case PackageKind::unknown: break;
  }
  return "unknown";
}

PackageKind package_kind_from_name(std::string_view name) {
  // A new kind must join this list as well as the switch in feed_name, or its recorded name reads
  // back as unknown.
  for (PackageKind k : {PackageKind::deb, PackageKind::rpm, PackageKind::appimage, PackageKind::msi, PackageKind::nsis})
    if (feed_name(k) == name) return k;
  return PackageKind::unknown;
}

std::string_view build_os_name() { return platform::os_name(); }

std::string_view build_arch_name() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#else
  return "unknown";
#endif
}

std::string feed_host(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return {};
  auto host = common::url_host(config.endpoints.front());
  return host ? *host : std::string();
}

Result<void> validate_settings(const UpdaterConfig& config) {
  // The allowance skips the whole loop, so addresses without a readable scheme pass too.
  if (config.dangerous_insecure_transport) return {};
  for (const auto& endpoint : config.endpoints) {
    auto scheme = common::url_scheme(endpoint);
    if (!scheme || *scheme != "https")
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
  }
  // An empty endpoint list also gets here; build_updater is what refuses it.
  return {};
}

}  // namespace lumo::updater
