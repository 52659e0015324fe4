/*
 * Turns the raw body of a call into checked arguments, and builds text for refusals and logs.
 * read_call_body first streams the body through KeyReader, which builds no document, and compares
 * the key. Only then do the nesting and value limits apply, and only a body within both is parsed
 * into a document.
 */
#include "platform/shell/call_body.hpp"

#include <algorithm>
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
      // Skips the escaped character, so the quote in \" does not end the string.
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
  // values counts scalars, objects and arrays but not member names: {"key":"k","args":{"a":[1,2]}}
  // gives 6.
  std::size_t depth = 0, values = 0;
  bool top_object = false, at_key = false;
  std::optional<std::string> found;

  bool value() {
    at_key = false;
    ++values;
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
    ++values;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    at_key = false;
    ++depth;
    ++values;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    // Depth is 1 only directly inside the outermost container, so a "key" within args is ignored.
    at_key = depth == 1 && k == "key";
    // The DOM parser keeps the last of repeated keys, whatever its type.
    if (at_key) found.reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

std::string too_large_answer(std::string_view command, std::size_t limit) {
  const nlohmann::json answer{{"ok", false},
                              {"error", "the arguments of " + std::string(command.substr(0, 64)) + " are larger than " +
                                            std::to_string(limit) + " bytes"}};
  // The 64-byte cut can split a UTF-8 character; replace substitutes the broken bytes where the
  // strict handler would throw.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CallBody read_call_body(std::string_view body, std::string_view run_key) {
  CallBody out;
  KeyReader reader;
  if (!nlohmann::json::sax_parse(body, &reader) || !reader.top_object) return out;
  // A missing key, or one whose last value is not a string, leaves found empty and fails here.
  out.key_ok = reader.found && *reader.found == run_key;
  if (!out.key_ok) return out;
  if (!nested_within(body, kMaxCallNesting)) {
    out.too_deep = true;
    return out;
  }
  if (reader.values > kMaxCallValues) {
    out.too_many = true;
    return out;
  }
  // With exceptions off, a failed parse gives a discarded value, which is_object rejects.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  if (const auto args = doc.find("args"); args != doc.end() && args->is_object()) out.args = std::move(*args);
  return out;
}

std::string log_safe(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // max_bytes counts input bytes; an escaped one grows to four characters, as a line feed becomes
  // \x0a.
  const std::size_t n = std::min(text.size(), max_bytes);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a literal \x0a in the text stays distinct from an escaped
    // line feed.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max_bytes) out += "\u2026";
  return out;
}

}  // namespace lumo::platform
