// The page-call argument readers.
#include "frontend/call_args.hpp"

#include <utility>

#include "common/base64.hpp"

namespace lumo::frontend::call_args {

using nlohmann::json;

// The unsigned test comes first because is_number_integer also holds for unsigned values, and one
// above the int64 maximum would not survive the signed read. Floats such as 3.0 are refused.
std::optional<std::uint64_t> whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// On JSON that is not an object, find returns end(), so such `args` read as having no arguments.
std::optional<std::uint64_t> whole_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return whole(*it);
}

std::optional<std::string> text_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Nothing is converted: 1 and "true" read as absent.
std::optional<bool> flag_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Tells apart what text_of merges: an argument left out and one of the wrong type.
bool is_null_or_absent(const json& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() || it->is_null();
}

Result<std::string> bounded_text(const json& args, const char* key, bool required) {
  auto t = text_of(args, key);
  if (!t) {
    // An optional argument holding, say, 5 still fails; only null or absent becomes the empty
    // text.
    if (required || !is_null_or_absent(args, key)) return fail(std::string("`") + key + "` must be a text");
    return std::string();
  }
  // Counts UTF-8 bytes, not characters: 2049 two-byte letters make 4098 and fail.
  if (t->size() > kMaxTextBytes) return fail(std::string("`") + key + "` is too long");
  return *t;
}

// An empty array gives an empty list, which is not the same as absent.
Result<std::optional<std::vector<std::string>>> texts_of(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& part : *it) {
    if (!part.is_string()) return fail(std::string("`") + key + "` must hold strings");
    out.push_back(part.get<std::string>());
  }
  return std::optional(std::move(out));
}

Result<std::vector<std::uint8_t>> bytes_of(const json& value, const char* key, std::size_t max) {
  const auto* it = &value;
  const auto too_large = [&] {
    return fail(std::string("`") + key + "` holds more than " + std::to_string(max) + " bytes");
  };
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // A cheap estimate before decoding, with 3 bytes of slack for padding: for `max` 1, "QQ=="
    // gives 3 against 4 and goes on, while 8 characters give 6 and stop. The exact check follows
    // the decoding.
    if (text.size() / 4 * 3 > max + 3) return too_large();
    auto decoded = common::base64_decode(text);
    if (!decoded) return fail(std::string("`") + key + "`: " + decoded.error());
    if (decoded->size() > max) return too_large();
    return std::move(decoded.value());
  }
  if (!it->is_array()) return fail(std::string("`") + key + "` must be an array of bytes or a base64 text");
  // One element is one byte, so the limit is checked before memory is reserved.
  if (it->size() > max) return too_large();
  std::vector<std::uint8_t> out;
  out.reserve(it->size());
  for (const auto& b : *it) {
    const auto value = whole(b);
    // Rejects 256, -1 and 1.5 alike, so the narrowing below cannot lose bits.
    if (!value || *value > 255) return fail(std::string("`") + key + "` must hold numbers from 0 to 255");
    out.push_back(static_cast<std::uint8_t>(*value));
  }
  return out;
}

}  // namespace lumo::frontend::call_args
