#include "platform/call_body.hpp"

#include <optional>
#include <string>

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

// Reads only the top-level "key" of a body, building nothing: the library's
// event parser keeps its nesting on the heap, so any depth is safe here.
struct KeyReader : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0;
  bool top_object = false, at_key = false;
  std::optional<std::string> found;

  bool value() {
    at_key = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (at_key) found = s;
    return value();
  }
  bool start_object(std::size_t) override {
    if (depth == 0) top_object = true;
    at_key = false;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    at_key = false;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    at_key = depth == 1 && k == "key";
    // The DOM parser keeps the last of repeated keys, whatever its type.
    if (at_key) found.reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

CallBody read_call_body(std::string_view body, std::string_view run_key) {
  CallBody out;
  if (!nested_within(body, kMaxCallNesting)) {
    KeyReader reader;
    if (!nlohmann::json::sax_parse(body, &reader) || !reader.top_object) return out;
    out.key_ok = reader.found && *reader.found == run_key;
    out.too_deep = out.key_ok;
    return out;
  }
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  const auto key = doc.find("key");
  out.key_ok = key != doc.end() && key->is_string() && key->get_ref<const std::string&>() == run_key;
  if (const auto args = doc.find("args"); args != doc.end() && args->is_object()) out.args = *args;
  return out;
}

}  // namespace lumo::platform
