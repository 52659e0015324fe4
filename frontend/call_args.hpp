#pragma once
// Readers of a page call's JSON arguments, shared by every page service.
// Pages send anything: an argument of another type reads as absent (the
// JSON library's own accessors would throw out of the dispatcher instead).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lumo::frontend::call_args {

// The longest text a service keeps from a page (a name, a label, a tooltip).
inline constexpr std::size_t kMaxTextBytes = 4096;

// A whole number from 0 up, however the JSON holds it.
std::optional<std::uint64_t> whole(const nlohmann::json& v);
// The argument `key` as a whole number from 0 up; absent otherwise.
std::optional<std::uint64_t> whole_of(const nlohmann::json& args, const char* key);

std::optional<std::string> text_of(const nlohmann::json& args, const char* key);

std::optional<bool> flag_of(const nlohmann::json& args, const char* key);

bool is_null_or_absent(const nlohmann::json& args, const char* key);

// A text of at most kMaxTextBytes; when not `required`, null or absent reads
// as the empty text.
Result<std::string> bounded_text(const nlohmann::json& args, const char* key, bool required);

// A list of texts: absent (nothing) when the argument is not a list, a
// failure when the list holds anything else.
Result<std::optional<std::vector<std::string>>> texts_of(const nlohmann::json& args, const char* key);

// Bytes as an array of numbers 0..255 or as a base64 text, at most `max`;
// `key` names the argument in errors.
Result<std::vector<std::uint8_t>> bytes_of(const nlohmann::json& value, const char* key, std::size_t max);

}  // namespace lumo::frontend::call_args
