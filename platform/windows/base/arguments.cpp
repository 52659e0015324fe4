/*
 * Puts a command line together one argument at a time, holding back each run of backslashes until
 * the next character shows whether it must be doubled.
 */
#include "platform/windows/base/arguments.hpp"

namespace lumo::platform::windows {

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubling keeps the run literal and the extra backslash escapes the quote, so one backslash
      // before a quote becomes three.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& a : args) {
    line.push_back(' ');
    line += quote_argument(a);
  }
  return line;
}

}  // namespace lumo::platform::windows
