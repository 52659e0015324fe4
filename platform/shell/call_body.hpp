#pragma once
// The body a page posts with a call: {"key": "<this run's key>", "args": {...}}.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumo::platform {

// The JSON library copies and writes out values recursively, so a body nested
// deeper than this could exhaust the stack later on; such a body's arguments
// are not read.
inline constexpr std::size_t kMaxCallNesting = 256;

// What a page may post with one call. Ordinary calls carry a few names and
// numbers, an emitted payload at most (1 MiB); 4 MiB leaves room for that
// and for a menu of some thousand items.
inline constexpr std::size_t kMaxCallBodyBytes = 4u << 20;
// Image calls carry the image's bytes as base64: 32 MiB of encoded image is
// 44.7 MiB of text (image.from_bytes), 16,777,216 pixels of raw RGBA 85.4 MiB
// (image.new).
inline constexpr std::size_t kMaxEncodedImageCallBodyBytes = 48u << 20;
inline constexpr std::size_t kMaxRawImageCallBodyBytes = 88u << 20;
// A body's JSON values (each string, number, array, object...): a tree takes
// some 50 bytes a value, so `[{},{},...]` is 25 times larger as a tree than
// as text. A page's arguments are a few names, numbers and long strings; a
// menu of some thousand items is a few ten thousand values.
inline constexpr std::size_t kMaxCallValues = 1u << 20;
// The answer (status 413) to a call whose body is over its limit: an error
// the page's bridge reads like any other.
std::string too_large_answer(std::string_view command, std::size_t limit);

struct CallBody {
  bool key_ok = false;  // the body carried `run_key` as its "key"
  bool too_deep = false;  // a keyed object whose arguments are nested deeper than kMaxCallNesting
  bool too_many = false;  // a keyed object of more than kMaxCallValues values: not built
  nlohmann::json args = nlohmann::json::object();
};

// Anything that is not such an object (not JSON, another type, members of the
// wrong type) reads as a call without the key and without arguments. The key
// is found first by a pass that builds nothing: a keyless body is never
// built into a tree. A body nested too deeply is still checked for its key,
// so a keyed call can be answered instead of being taken for a forgery; so is
// one of too many values. The tree is built once and its arguments moved out.
// Never throws (but for memory).
CallBody read_call_body(std::string_view body, std::string_view run_key);

// Page-controlled text made fit for one line of the error stream: control
// characters, backslashes and non-ASCII bytes written as \xNN, at most
// `max_bytes` of the text kept (then "…").
std::string log_safe(std::string_view text, std::size_t max_bytes = 80);

}  // namespace lumo::platform
