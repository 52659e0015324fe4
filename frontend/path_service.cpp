#include "frontend/path_service.hpp"

#include <cstdlib>
#include <filesystem>

namespace lumo::frontend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Result<std::string> string_arg(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return fail(std::string("missing string argument `") + name + "`");
  return it->get<std::string>();
}

std::string normalize(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

Result<std::string> well_known(const std::string& name, const std::string& identifier) {
  const std::string home = env_or("HOME", "/");
  const std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
  const std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
  const std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  if (name == "home") return home;
  if (name == "data" || name == "local_data") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  if (name == "app_data" || name == "app_local_data") return data + "/" + identifier;
  if (name == "app_config") return config + "/" + identifier;
  if (name == "app_cache") return cache + "/" + identifier;
  if (name == "app_log") return data + "/" + identifier + "/logs";
  if (name == "temp") {
    std::error_code ec;
    auto t = fs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : normalize(t.string());
  }
  if (name == "desktop") return home + "/Desktop";
  if (name == "document") return home + "/Documents";
  if (name == "download") return home + "/Downloads";
  if (name == "picture") return home + "/Pictures";
  if (name == "audio") return home + "/Music";
  if (name == "video") return home + "/Videos";
  return fail("unknown directory `" + name + "`");
}

}  // namespace

Result<json> path_call(const std::string& op, const json& args, const std::string& identifier) {
  if (op == "path.join" || op == "path.resolve") {
    const auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) return fail("missing array argument `paths`");
    fs::path joined = op == "path.resolve" ? fs::current_path() : fs::path();
    for (const auto& part : *it) {
      if (!part.is_string()) return fail("`paths` must hold strings");
      joined /= part.get<std::string>();
    }
    return json(normalize(joined.string()));
  }
  if (op == "path.resolve_directory") {
    auto dir = string_arg(args, "directory");
    if (!dir) return fail(dir.error());
    auto base = well_known(*dir, identifier);
    if (!base) return fail(base.error());
    const auto rest = args.find("path");
    if (rest != args.end() && rest->is_string() && !rest->get<std::string>().empty())
      return json(normalize(*base + "/" + rest->get<std::string>()));
    return json(*base);
  }
  auto path = string_arg(args, "path");
  if (!path) return fail(path.error());
  const fs::path p(*path);
  if (op == "path.basename") {
    std::string name = fs::path(normalize(*path)).filename().string();
    if (const auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const std::string e = ext->get<std::string>();
      if (!e.empty() && name.size() > e.size() && name.ends_with(e)) name.resize(name.size() - e.size());
    }
    return json(name);
  }
  if (op == "path.dirname") {
    const auto parent = fs::path(normalize(*path)).parent_path().string();
    return json(parent.empty() ? "." : parent);
  }
  if (op == "path.extname") {
    const auto ext = p.extension().string();
    if (ext.empty()) return fail("the path has no extension");
    return json(ext.substr(1));
  }
  if (op == "path.is_absolute") return json(p.is_absolute());
  if (op == "path.normalize") return json(normalize(*path));
  return fail("unknown path operation " + op);
}

}  // namespace lumo::frontend
