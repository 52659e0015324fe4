#pragma once
// The body a page posts with a call: {"key": "<this run's key>", "args": {...}}.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumo::platform {

// The JSON library copies and writes out values recursively, so a body nested
// deeper than this could exhaust the stack later on; such a body is not read.
inline constexpr std::size_t kMaxCallNesting = 256;

struct CallBody {
  bool key_ok = false;  // the body carried `run_key` as its "key"
  nlohmann::json args = nlohmann::json::object();
};

// Anything that is not such an object (not JSON, another type, members of the
// wrong type, nested too deeply) reads as a call without the key and without
// arguments; it never throws.
CallBody read_call_body(std::string_view body, std::string_view run_key);

}  // namespace lumo::platform
