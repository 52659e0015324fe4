/*
 * Maps a request path to an embedded asset by exact comparison, trying fallback candidates in
 * order.
 */
#include "platform/shell/assets.hpp"

#include <string>

namespace lumo::platform {

const Asset* resolve_asset(std::span<const Asset> assets, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string base(path.empty() ? std::string_view("index.html") : path);
  // "/docs?x=1" tries docs, docs.html, docs/index.html, then index.html; candidate order outranks
  // asset order.
  for (const std::string& candidate : {base, base + ".html", base + "/index.html", std::string("index.html")}) {
    for (const Asset& a : assets)
      if (a.path == candidate) return &a;
  }
  return nullptr;
}

}  // namespace lumo::platform
