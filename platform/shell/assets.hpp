#pragma once
// The shell's own asset origin: embedded files looked up by request path.
#include <span>
#include <string_view>

namespace lumo::platform {

struct Asset {
  std::string_view path;  // e.g. "index.html"
  std::string_view mime;  // e.g. "text/html"
  std::string_view bytes;
};

// Query and fragment are ignored, a leading "/" is dropped and an empty path
// means "index.html"; then the path is tried as is, with ".html", with
// "/index.html", and last "index.html" itself. nullptr only when the set has
// no index.html.
const Asset* resolve_asset(std::span<const Asset> assets, std::string_view request_path);

}  // namespace lumo::platform
