/*
 * Sends path operations through path_call and compares the JSON answers. The system's working
 * folder and known folders are passed in as two functions, so the first two tests give the same
 * results on any machine and can apply Windows rules on Linux. The last test passes no system and
 * therefore asks the running one, whose answers follow environment variables. It has to save those
 * variables before changing them and put them back at the end, because they belong to the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "frontend/path_service.hpp"

namespace {

using lumo::frontend::path_call;
using lumo::frontend::PathStyle;
using lumo::frontend::PathSystem;
using lumo::platform::KnownFolder;
using nlohmann::json;

// The style of a row picks its path rules and, through fixed_system, its folders and working
// folder as well.
constexpr PathStyle P = PathStyle::posix;
constexpr PathStyle W = PathStyle::windows;

// A system with fixed folders and working folder, one per style.
PathSystem fixed_system(PathStyle style) {
  PathSystem system;
  system.style = style;
  if (style == W) {
    // Relative Windows paths start here, and its drive matters. "\tmp" takes only the drive and
    // gives "C:\tmp". "c:x" is on the same drive whatever the case of the letter, so it continues
    // from this folder, while "D:x" is on another drive and starts at "D:\".
    system.current = []() -> lumo::Result<std::string> { return std::string("C:\\Users\\J\u00fcrgen"); };
    system.folder = [](KnownFolder f) -> lumo::Result<std::string> {
      // Roaming data and config share a folder, as do local data and cache. The desktop lies on
      // another drive, so an implementation that derived it from the home folder would fail its
      // row.
      const std::map<KnownFolder, std::string> folders{
          {KnownFolder::home, "C:\\Users\\J\u00fcrgen"},
          {KnownFolder::roaming_data, "C:\\Users\\J\u00fcrgen\\AppData\\Roaming"},
          {KnownFolder::config, "C:\\Users\\J\u00fcrgen\\AppData\\Roaming"},
          {KnownFolder::local_data, "C:\\Users\\J\u00fcrgen\\AppData\\Local"},
          {KnownFolder::cache, "C:\\Users\\J\u00fcrgen\\AppData\\Local"},
          {KnownFolder::desktop, "D:\\Redirected\\Desktop"},
          {KnownFolder::program, "C:\\Program Files\\Orkano Lumo"},
      };
      const auto it = folders.find(f);
      // The "video" row in Refusals relies on this failure; adding that folder to the map would
      // turn the refusal into an answer.
      if (it == folders.end()) return lumo::fail("no such folder here");
      return it->second;
    };
  } else {
    // Resolving "a" and "../../b" from here walks through /home/u/a, up twice to /home, and ends
    // at /home/b.
    system.current = []() -> lumo::Result<std::string> { return std::string("/home/u"); };
    system.folder = [](KnownFolder f) -> lumo::Result<std::string> {
      // Both kinds of data folder are one on this system, so app_data and app_log meet below the
      // same identifier, the log folder one level deeper in "logs".
      if (f == KnownFolder::roaming_data || f == KnownFolder::local_data) return std::string("/home/u/.local/share");
      if (f == KnownFolder::home) return std::string("/home/u");
      return lumo::fail("no such folder here");
    };
  }
  return system;
}

// One table for both systems: the arithmetic is the same code, only the
// style differs, so the Linux run checks the Windows rules as well.
TEST(PathService, Operations) {
  const struct {
    PathStyle style;
    const char* op;
    // The outer braces become a JSON object because each element is a pair starting with a string.
    // An inner list of plain strings such as {"/a", "/b"} becomes an array, and an empty one has
    // to be spelled json::array().
    json args;
    // Held as JSON because is_absolute answers a boolean and the other operations a text; the
    // comparison covers the type too.
    json expected;
  } cases[] = {
      // POSIX
      {P, "path.basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {P, "path.basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {P, "path.basename", {{"path", "/a/b/"}}, "b"},
      {P, "path.basename", {{"path", "/"}}, ""},
      {P, "path.dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {P, "path.dirname", {{"path", "c.txt"}}, "."},
      {P, "path.dirname", {{"path", "/a"}}, "/"},
      {P, "path.dirname", {{"path", "/"}}, "/"},
      {P, "path.extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {P, "path.is_absolute", {{"path", "/a"}}, true},
      {P, "path.is_absolute", {{"path", "a/b"}}, false},
      {P, "path.is_absolute", {{"path", "C:\\a"}}, false},
      {P, "path.join", {{"paths", {"/a", "b/../c", "d"}}}, "/a/c/d"},
      {P, "path.join", {{"paths", {"/a", "/b"}}}, "/a/b"},  // concatenates
      {P, "path.join", {{"paths", json::array()}}, "."},
      {P, "path.normalize", {{"path", "/a/./b//../c/"}}, "/a/c"},
      {P, "path.normalize", {{"path", ""}}, "."},
      {P, "path.normalize", {{"path", "/../a"}}, "/a"},
      {P, "path.normalize", {{"path", "../a/.."}}, ".."},
      {P, "path.normalize", {{"path", "a\\b"}}, "a\\b"},  // a backslash is a letter here
      {P, "path.resolve", {{"paths", {"a", "../../b"}}}, "/home/b"},
      {P, "path.resolve", {{"paths", {"x", "/y", "z"}}}, "/y/z"},
      {P, "path.resolve_directory", {{"directory", "app_data"}}, "/home/u/.local/share/ai.orkano.lumo"},
      {P, "path.resolve_directory", {{"directory", "app_log"}}, "/home/u/.local/share/ai.orkano.lumo/logs"},
      {P, "path.resolve_directory", {{"directory", "home"}, {"path", "x//y/"}}, "/home/u/x/y"},
      // Windows: drive letters, both separators, trailing separators, UNC shares
      {W, "path.basename", {{"path", "C:\\a\\"}}, "a"},
      {W, "path.basename", {{"path", "C:/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {W, "path.basename", {{"path", "C:\\"}}, ""},
      {W, "path.basename", {{"path", "\\\\server\\share\\dir\\f.txt"}}, "f.txt"},
      {W, "path.basename", {{"path", "\\\\server\\share"}}, ""},
      {W, "path.basename", {{"path", "C:\\Users\\J\u00fcrgen\\"}}, "J\u00fcrgen"},
      {W, "path.dirname", {{"path", "C:\\a\\"}}, "C:\\"},
      {W, "path.dirname", {{"path", "C:\\a\\b"}}, "C:\\a"},
      {W, "path.dirname", {{"path", "C:/a/b"}}, "C:\\a"},
      {W, "path.dirname", {{"path", "C:\\"}}, "C:\\"},
      {W, "path.dirname", {{"path", "\\\\server\\share\\x"}}, "\\\\server\\share\\"},
      {W, "path.dirname", {{"path", "\\\\server\\share\\"}}, "\\\\server\\share\\"},
      {W, "path.dirname", {{"path", "a\\b"}}, "a"},
      {W, "path.dirname", {{"path", "C:a"}}, "C:"},
      {W, "path.extname", {{"path", "C:\\x.y\\file.TXT"}}, "TXT"},
      {W, "path.is_absolute", {{"path", "C:\\a"}}, true},
      {W, "path.is_absolute", {{"path", "c:/a"}}, true},
      {W, "path.is_absolute", {{"path", "C:a"}}, false},
      {W, "path.is_absolute", {{"path", "\\a"}}, false},
      {W, "path.is_absolute", {{"path", "\\\\server\\share\\x"}}, true},
      {W, "path.is_absolute", {{"path", "//server/share"}}, true},
      {W, "path.is_absolute", {{"path", "\\\\?\\C:\\x"}}, true},
      {W, "path.is_absolute", {{"path", "a\\b"}}, false},
      {W, "path.join", {{"paths", {"C:\\a", "\\b"}}}, "C:\\a\\b"},  // concatenates
      {W, "path.join", {{"paths", {"C:\\a", "b/c", "..\\d"}}}, "C:\\a\\b\\d"},
      {W, "path.join", {{"paths", {"\\\\server\\share", "x"}}}, "\\\\server\\share\\x"},
      {W, "path.join", {{"paths", {"C:", "a"}}}, "C:\\a"},
      {W, "path.normalize", {{"path", "C:/a//b/./../c/"}}, "C:\\a\\c"},
      {W, "path.normalize", {{"path", "\\\\server\\share\\..\\x"}}, "\\\\server\\share\\x"},  // a share is a root
      {W, "path.normalize", {{"path", "//server/share/a/"}}, "\\\\server\\share\\a"},
      {W, "path.normalize", {{"path", "C:\\..\\a"}}, "C:\\a"},
      {W, "path.normalize", {{"path", "..\\a\\..\\.."}}, "..\\.."},
      {W, "path.normalize", {{"path", "c:\\Users\\J\u00fcrgen\\Documents"}}, "c:\\Users\\J\u00fcrgen\\Documents"},
      {W, "path.resolve", {{"paths", {"Documents"}}}, "C:\\Users\\J\u00fcrgen\\Documents"},
      {W, "path.resolve", {{"paths", {"\\tmp"}}}, "C:\\tmp"},
      {W, "path.resolve", {{"paths", {"D:x"}}}, "D:\\x"},
      {W, "path.resolve", {{"paths", {"c:x"}}}, "C:\\Users\\J\u00fcrgen\\x"},
      {W, "path.resolve", {{"paths", {"\\\\srv\\sh\\a", "..\\b"}}}, "\\\\srv\\sh\\b"},
      {W, "path.resolve", {{"paths", {"x", "D:\\a", "b"}}}, "D:\\a\\b"},
      {W,
       "path.resolve_directory",
       {{"directory", "app_data"}},
       "C:\\Users\\J\u00fcrgen\\AppData\\Roaming\\ai.orkano.lumo"},
      {W,
       "path.resolve_directory",
       {{"directory", "app_local_data"}},
       "C:\\Users\\J\u00fcrgen\\AppData\\Local\\ai.orkano.lumo"},
      {W,
       "path.resolve_directory",
       {{"directory", "app_log"}},
       "C:\\Users\\J\u00fcrgen\\AppData\\Local\\ai.orkano.lumo\\logs"},
      {W, "path.resolve_directory", {{"directory", "desktop"}, {"path", "a/b"}}, "D:\\Redirected\\Desktop\\a\\b"},
      {W, "path.resolve_directory", {{"directory", "resource"}}, "C:\\Program Files\\Orkano Lumo"},
  };
  for (const auto& c : cases) {
    const auto r = path_call(c.op, c.args, "ai.orkano.lumo", fixed_system(c.style));
    const char* style = c.style == W ? "windows" : "posix";
    // An ASSERT, since value() below needs a successful result. The message, and with it error(),
    // is evaluated only when the check fails. A failure here ends the test, so later rows are not
    // run.
    ASSERT_TRUE(r.ok()) << style << " " << c.op << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << style << " " << c.op << " " << c.args.dump();
  }
}

// A missing extension is a failure, not an empty text as basename gives for "/". A dot that begins
// the name (".bashrc") starts no extension, and a dot in a parent folder ("C:\a.b\c") does not
// count.
TEST(PathService, Refusals) {
  const struct {
    PathStyle style;
    const char* op;
    json args;
  } cases[] = {
      {P, "path.extname", {{"path", "/a/b"}}},
      {P, "path.extname", {{"path", "/a/.bashrc"}}},
      {W, "path.extname", {{"path", "C:\\a.b\\c"}}},
      {P, "path.join", {{"paths", {1}}}},
      {P, "path.join", {{"path", "a"}}},
      {P, "path.basename", json::object()},
      {W, "path.resolve_directory", {{"directory", "nowhere"}}},
      {W, "path.resolve_directory", {{"directory", "video"}}},  // the system has none: its failure
      {P, "path.nothing", {{"path", "a"}}},
  };
  // Only the failure itself is checked, so the wording of these errors can change without touching
  // this test.
  for (const auto& c : cases)
    EXPECT_FALSE(path_call(c.op, c.args, "ai.orkano.lumo", fixed_system(c.style)).ok()) << c.op << " " << c.args.dump();
}

#ifndef _WIN32
// The running system's folders on Linux: the XDG variables when absolute,
// the home folder's defaults otherwise, non-ASCII names kept as they are.
TEST(PathService, LinuxFoldersFromTheEnvironment) {
  struct Saved {
    const char* name;
    // Empty means the variable was not set, which differs from being set to an empty text; the
    // restoring loop treats the two differently.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // This list must name every variable changed below, or the change would leak into tests that run
  // later in the same process.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const char* v = std::getenv(name);
    // The text is copied at once, because the pointer from getenv may no longer be valid after the
    // setenv and unsetenv calls that follow.
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", "/home/J\u00fcrgen/", 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // ignored: not absolute
  ::setenv("XDG_CACHE_HOME", "/var/cache/j", 1);
  // A failure is turned into a text, so a mismatch shows its reason and the test goes on. The
  // checks below are all EXPECTs for the same reason: an ASSERT that left early would skip the
  // restoring loop.
  const auto ask = [](const char* directory) {
    const auto r = path_call("path.resolve_directory", {{"directory", directory}}, "ai.orkano.lumo");
    return r.ok() ? r.value().get<std::string>() : "error: " + r.error();
  };
  // The "/" at the end of HOME is dropped from the answer.
  EXPECT_EQ(ask("home"), "/home/J\u00fcrgen");
  EXPECT_EQ(ask("app_data"), "/home/J\u00fcrgen/.local/share/ai.orkano.lumo");
  EXPECT_EQ(ask("app_config"), "/home/J\u00fcrgen/.config/ai.orkano.lumo");
  // The absolute cache folder replaces the default entirely, so the home folder plays no part and
  // only the identifier is appended.
  EXPECT_EQ(ask("app_cache"), "/var/cache/j/ai.orkano.lumo");
  EXPECT_EQ(ask("desktop"), "/home/J\u00fcrgen/Desktop");
  // Only the end is compared, since what stands before it depends on where the tests were built.
  EXPECT_TRUE(ask("resource").ends_with("/tests")) << ask("resource");
  for (const auto& s : saved) {
    // The final 1 lets setenv overwrite; with 0 the test's own value would stay in place.
    if (s.value) ::setenv(s.name, s.value->c_str(), 1);
    else ::unsetenv(s.name);
  }
}
#endif

}  // namespace
