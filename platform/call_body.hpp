#pragma once
// The body a page posts with a call: {"key": "<this run's key>", "args": {...}}.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumo::platform {

// The JSON library copies and writes out values recursively, so a body nested
// deeper than this could exhaust the stack later on; such a body's arguments
// are not read.
inline constexpr std::size_t kMaxCallNesting = 256;

struct CallBody {
  bool key_ok = false;      // the body carried `run_key` as its "key"
  bool too_deep = false;    // a keyed object whose arguments are nested deeper than kMaxCallNesting
  nlohmann::json args = nlohmann::json::object();
};

// Anything that is not such an object (not JSON, another type, members of the
// wrong type) reads as a call without the key and without arguments. A body
// nested too deeply is still checked for its key (without building it), so a
// keyed call can be answered instead of being taken for a forgery. Never throws.
CallBody read_call_body(std::string_view body, std::string_view run_key);

}  // namespace lumo::platform
