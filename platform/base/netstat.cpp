/*
 * Picks the listening TCP sockets out of netstat's text, line by line. The line and its fields are
 * views into one decoded copy of the output, so that copy must outlive them; the records own their
 * strings.
 */
#include "platform/base/netstat.hpp"

#include <string>

#include "platform/base/system.hpp"
#include "platform/base/utf8.hpp"

namespace lumo::platform {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::vector<ListenerRecord> parse_netstat(std::string_view output) {
  const std::string text = to_valid_utf8(output);
  std::vector<ListenerRecord> records;
  std::size_t start = 0;
  // Text ending in a line feed gives one last empty line, which has no fields and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    const auto f = fields(line);
    if (f.size() >= 5 && f[0] == "TCP" && (f[2] == "0.0.0.0:0" || f[2] == "[::]:0") && is_number(f.back()))
      records.push_back({std::string(f[1]), std::string(f.back())});
    if (last) break;
    start = end + 1;
  }
  return records;
}

}  // namespace lumo::platform
