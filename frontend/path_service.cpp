/*
 * Answers the pages' path operations by working on the path's text alone. path_call reads the
 * arguments and picks the operation; parse splits a path into a root and folded segments, and
 * format writes them back. Joining and resolving first build one text and normalise it once at the
 * end. The system is asked only through the two functions in PathSystem, for known folders and the
 * working folder, so either path style can be used on any platform.
 */
#include "frontend/path_service.hpp"

#include <cctype>
#include <utility>
#include <vector>

#include "frontend/call_args.hpp"

namespace lumo::frontend {
namespace {

using nlohmann::json;
using platform::KnownFolder;

// A path taken apart. `root` is written as the answer writes it ("/",
// "C:\", "\\server\share\", "\" or the drive-relative "C:"); `absolute`
// says whether the path names one place whatever the working folder and
// drive are; `rooted` whether ".." stops at the root.
struct Parsed {
  // Except for the drive-relative "C:", a root ends in its separator, so format puts none before
  // the first segment: "C:" and "x" give "C:x".
  std::string root;
  bool absolute = false;
  bool rooted = false;
  // Never holds empty names or "."; ".." occurs only at the front, and only when the path is not
  // rooted.
  std::vector<std::string> segments;
};

// In the posix style a backslash is an ordinary character of a name.
bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

char separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Reads one name (a run of non-separators) at `at`, and the separators after it.
std::string take_name(const std::string& p, std::size_t& at, PathStyle style) {
  // Gives an empty name when `at` is on a separator or at the end, but still moves past the
  // separators, so the loop in parse always advances.
  const std::size_t start = at;
  while (at < p.size() && !is_separator(p[at], style)) ++at;
  std::string name = p.substr(start, at - start);
  while (at < p.size() && is_separator(p[at], style)) ++at;
  return name;
}

// The root of a Windows path, and where the rest begins.
void windows_root(const std::string& p, Parsed& out, std::size_t& at) {
  // Checks the bound too, so probing beyond a short path is simply false.
  const auto sep = [&](std::size_t i) { return i < p.size() && is_separator(p[i], PathStyle::windows); };
  // Two separators are tested before one; otherwise a share would be taken for a path on the
  // current drive.
  if (sep(0) && sep(1)) {
    at = 2;
    // \\?\C:\… and \\.\C:\…: the device forms, with \\?\UNC\server\share\.
    if (p.size() > 2 && (p[2] == '?' || p[2] == '.') && sep(3)) {
      at = 4;
      // For "\\?\C:\a" this reads "C:", giving the root "\\?\C:\" with "a" left for parse.
      std::string first = take_name(p, at, PathStyle::windows);
      std::string root = std::string("\\\\") + p[2] + "\\" + first + "\\";
      std::string upper = first;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Compared in upper case, so "unc" counts as well, while the root keeps the spelling given.
      if (upper == "UNC") {
        const std::string server = take_name(p, at, PathStyle::windows);
        const std::string share = take_name(p, at, PathStyle::windows);
        // Server and share join the root, so ".." cannot climb out of the share:
        // "\\?\UNC\srv\sh\.." stays at "\\?\UNC\srv\sh\".
        root += server + "\\" + (share.empty() ? "" : share + "\\");
      }
      out.root = root;
      out.absolute = out.rooted = true;
      return;
    }
    while (sep(at)) ++at;
    const std::string server = take_name(p, at, PathStyle::windows);
    if (server.empty()) {  // nothing but separators
      out.root = "\\";
      // Rooted but not absolute: the place still depends on the current drive.
      out.rooted = true;
      return;
    }
    const std::string share = take_name(p, at, PathStyle::windows);
    // Forward slashes come out as backslashes: "//srv/sh/a" has the root "\\srv\sh\".
    out.root = "\\\\" + server + "\\" + (share.empty() ? "" : share + "\\");
    out.absolute = out.rooted = true;
    return;
  }
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') {
    at = 2;
    if (sep(2)) {
      out.root = p.substr(0, 2) + "\\";
      out.absolute = out.rooted = true;
      while (sep(at)) ++at;
    } else {
      // Both flags stay false, so a leading ".." is kept: "C:..\x" is already in normal form.
      out.root = p.substr(0, 2);  // relative to that drive's working folder
    }
    return;
  }
  if (sep(0)) {  // the root of the working folder's drive
    out.root = "\\";
    out.rooted = true;
    while (sep(at)) ++at;
  }
}

Parsed parse(const std::string& p, PathStyle style) {
  Parsed out;
  std::size_t at = 0;
  if (style == PathStyle::windows) {
    windows_root(p, out, at);
  } else if (!p.empty() && p[0] == '/') {
    out.root = "/";
    out.absolute = out.rooted = true;
    while (at < p.size() && p[at] == '/') ++at;
  }
  while (at < p.size()) {
    const std::string name = take_name(p, at, style);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // ".." removes a real name, but not an earlier "..". Relative "a/../../b" becomes "../b",
      // while "/../b" becomes "/b" because nothing lies above a root.
      if (!out.segments.empty() && out.segments.back() != "..") out.segments.pop_back();
      else if (!out.rooted) out.segments.push_back(name);
      continue;
    }
    out.segments.push_back(name);
  }
  return out;
}

std::string format(const Parsed& p, PathStyle style) {
  std::string out = p.root;
  for (std::size_t i = 0; i < p.segments.size(); ++i) {
    if (i > 0) out.push_back(separator(style));
    out += p.segments[i];
  }
  // A relative path folded to nothing, such as "a/..", is written as "."; a bare root stays as it
  // is.
  return out.empty() ? "." : out;
}

std::string normalize(const std::string& p, PathStyle style) { return format(parse(p, style), style); }

// Parts joined with the separator, an absolute part included: a join never
// drops what came before it.
std::string concatenate(const std::vector<std::string>& parts, PathStyle style) {
  std::string out;
  for (const auto& part : parts) {
    // An empty part must add no separator: {"C:", ""} stays "C:" instead of turning into the
    // absolute "C:\".
    if (part.empty()) continue;
    if (!out.empty()) out.push_back(separator(style));
    // {"/a", "/b"} gives "/a//b" here, which normalising turns into "/a/b".
    out += part;
  }
  return normalize(out, style);
}

// Each part taken as `cd` would take it, from the working folder on.
std::string resolve(const std::string& current, const std::vector<std::string>& parts, PathStyle style) {
  std::string at = current;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    const Parsed p = parse(part, style);
    // The cases run from the most to the least complete root. An absolute part discards all before
    // it, and only a part without any root reaches the plain append below.
    if (p.absolute) {
      at = part;
    } else if (style == PathStyle::windows && p.rooted) {
      // "\x": the root of the drive (or share) the path is on.
      at = parse(at, style).root + part.substr(1);
    } else if (style == PathStyle::windows && !p.root.empty()) {
      // "D:x": the working folder when on that drive, else that drive's root.
      const std::string here = parse(at, style).root;
      // The colon test keeps a share's root, which begins with two backslashes, from being read as
      // a drive. Letters compare without case.
      const bool same_drive =
          here.size() >= 2 && here[1] == ':' &&
          std::toupper(static_cast<unsigned char>(here[0])) == std::toupper(static_cast<unsigned char>(p.root[0]));
      // substr(2) cuts off the part's own drive: from "C:\a", "c:b" gives "C:\a\b" and "D:b" gives
      // "D:\b".
      at = same_drive ? at + "\\" + part.substr(2) : p.root + "\\" + part.substr(2);
    } else {
      // ".." is not handled here: "/a" with "../b" becomes "/a/../b", and the final normalising
      // makes it "/b".
      at += separator(style);
      at += part;
    }
  }
  return normalize(at, style);
}

Result<std::string> string_arg(const json& args, const char* name) {
  auto text = call_args::text_of(args, name);
  // text_of reads another type as absent, so a number is reported as missing too.
  if (!text) return fail(std::string("missing string argument `") + name + "`");
  return std::move(*text);
}

Result<std::vector<std::string>> strings_arg(const json& args) {
  auto parts = call_args::texts_of(args, "paths");
  if (!parts) return fail(parts.error());
  // Two layers are checked: the Result fails when the list holds something other than strings, and
  // the optional inside is empty when there is no list.
  if (!*parts) return fail("missing array argument `paths`");
  return std::move(**parts);
}

Result<std::string> well_known(const std::string& name, const std::string& identifier, const PathSystem& system) {
  const auto folder = [&](KnownFolder f) { return system.folder(f); };
  const auto under = [&](KnownFolder f, std::vector<std::string> rest) -> Result<std::string> {
    auto base = system.folder(f);
    // A folder the system cannot give is passed on as the failure it came with.
    if (!base) return base;
    // The base goes in front, so for "app_log" the parts are the local data folder, the identifier
    // and "logs". The join also normalises the base, which the plain folder names below do not
    // get.
    rest.insert(rest.begin(), *base);
    return concatenate(rest, system.style);
  };
  if (name == "home") return folder(KnownFolder::home);
  if (name == "data") return folder(KnownFolder::roaming_data);
  if (name == "local_data") return folder(KnownFolder::local_data);
  if (name == "config") return folder(KnownFolder::config);
  if (name == "cache") return folder(KnownFolder::cache);
  if (name == "app_data") return under(KnownFolder::roaming_data, {identifier});
  if (name == "app_local_data") return under(KnownFolder::local_data, {identifier});
  if (name == "app_config") return under(KnownFolder::config, {identifier});
  if (name == "app_cache") return under(KnownFolder::cache, {identifier});
  if (name == "app_log") return under(KnownFolder::local_data, {identifier, "logs"});
  if (name == "temp") return folder(KnownFolder::temp);
  if (name == "desktop") return folder(KnownFolder::desktop);
  if (name == "document") return folder(KnownFolder::documents);
  if (name == "download") return folder(KnownFolder::downloads);
  if (name == "picture") return folder(KnownFolder::pictures);
  if (name == "audio") return folder(KnownFolder::music);
  if (name == "video") return folder(KnownFolder::videos);
  if (name == "resource") return folder(KnownFolder::program);
  return fail("unknown directory `" + name + "`");
}

}  // namespace

Result<json> path_call(const std::string& op, const json& args, const std::string& identifier,
                       const PathSystem& system) {
  const PathStyle style = system.style;
  // These two take the list `paths` and are handled first, since the single `path` demanded
  // further down would fail them.
  if (op == "path.join" || op == "path.resolve") {
    auto parts = strings_arg(args);
    if (!parts) return fail(parts.error());
    if (op == "path.join") return json(concatenate(*parts, style));
    // Asked for only after a join has returned, so joining works even when the working folder
    // cannot be read.
    auto current = system.current();
    if (!current) return fail(current.error());
    return json(resolve(*current, *parts, style));
  }
  if (op == "path.resolve_directory") {
    auto dir = string_arg(args, "directory");
    if (!dir) return fail(dir.error());
    auto base = well_known(*dir, identifier, system);
    if (!base) return fail(base.error());
    const auto rest = call_args::text_of(args, "path");
    // `path` is optional here: absent, empty or of another type, it leaves the folder as the
    // system wrote it.
    if (rest && !rest->empty()) return json(concatenate({*base, *rest}, style));
    return json(*base);
  }
  // Every operation from here on needs `path`, and this is checked before the name, so an unknown
  // operation without it reports the missing argument.
  auto path = string_arg(args, "path");
  if (!path) return fail(path.error());
  const Parsed parsed = parse(*path, style);
  if (op == "path.basename") {
    // A bare root has the empty name, while a path folded to nothing, such as "a/..", has ".".
    std::string name = parsed.segments.empty() ? (parsed.root.empty() ? "." : "") : parsed.segments.back();
    const auto e = call_args::text_of(args, "ext");
    // The name must be longer than the ending, so ".txt" is not cut to nothing. The ending is
    // plain text, dot included: "a.txt" without "txt" leaves "a.".
    if (e && !e->empty() && name.size() > e->size() && name.ends_with(*e)) name.resize(name.size() - e->size());
    return json(name);
  }
  if (op == "path.dirname") {
    Parsed parent = parsed;
    // With no segment left, format answers with the root or ".": "/a" gives "/", "a" gives ".",
    // and "/" stays "/".
    if (!parent.segments.empty()) parent.segments.pop_back();
    return json(format(parent, style));
  }
  if (op == "path.extname") {
    const std::string name = parsed.segments.empty() ? "" : parsed.segments.back();
    const auto dot = name.rfind('.');
    // A dot in front marks a hidden name, not an extension, so ".profile" fails. ".." needs its
    // own test because its last dot is at 1. "a.tar.gz" gives "gz", and "a." gives an empty text.
    if (dot == std::string::npos || dot == 0 || name == "..") return fail("the path has no extension");
    return json(name.substr(dot + 1));
  }
  // In the windows style "\x" and "C:x" are not absolute, as both depend on the working folder or
  // drive.
  if (op == "path.is_absolute") return json(parsed.absolute);
  if (op == "path.normalize") return json(format(parsed, style));
  return fail("unknown path operation " + op);
}

}  // namespace lumo::frontend
