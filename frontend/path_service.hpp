#pragma once
// The path operations pages may call: pure path arithmetic and the
// well-known folders.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/folders.hpp"
#include "common/result.hpp"

namespace lumo::frontend {

// Whose rules the arithmetic follows. Windows: drive letters, both
// separators, UNC shares, answers written with backslashes.
enum class PathStyle { posix, windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::posix;
#endif

// What the operations ask of the system; the running system's by default.
struct PathSystem {
  PathStyle style = kNativePathStyle;
  std::function<Result<std::string>(platform::KnownFolder)> folder = platform::known_folder;
  std::function<Result<std::string>()> current = platform::current_folder;
};

// `operation` is one of path.basename, dirname, extname, is_absolute, join,
// normalize, resolve, resolve_directory; a failure for others. Paths come
// and go as UTF-8.
Result<nlohmann::json> path_call(const std::string& operation, const nlohmann::json& args,
                                 const std::string& identifier, const PathSystem& system = {});

}  // namespace lumo::frontend
