#include "platform/call_body.hpp"

namespace lumo::platform {
namespace {

// Whether no array or object in the text is nested deeper than `limit`
// (brackets inside strings do not count).
bool nested_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

CallBody read_call_body(std::string_view body, std::string_view run_key) {
  CallBody out;
  if (!nested_within(body, kMaxCallNesting)) return out;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  const auto key = doc.find("key");
  out.key_ok = key != doc.end() && key->is_string() && key->get_ref<const std::string&>() == run_key;
  if (const auto args = doc.find("args"); args != doc.end() && args->is_object()) out.args = *args;
  return out;
}

}  // namespace lumo::platform
