#pragma once
// The path operations pages may call: pure path arithmetic and the
// well-known folders.
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/result.hpp"

namespace lumo::frontend {

// `operation` is one of path.basename, dirname, extname, is_absolute, join,
// normalize, resolve, resolve_directory; nullopt-like failure for others.
Result<nlohmann::json> path_call(const std::string& operation, const nlohmann::json& args,
                                 const std::string& identifier);

}  // namespace lumo::frontend
