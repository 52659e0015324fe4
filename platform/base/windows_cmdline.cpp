/*
 * Splits a command line into arguments and writes arguments back in a form the splitter reads as
 * the same text. The delicate part in both directions is a run of backslashes, whose meaning
 * depends on whether a quote follows it.
 */
#include "platform/base/windows_cmdline.hpp"

namespace lumo::platform {

std::vector<std::string> split_windows_command_line(std::string_view text) {
  std::vector<std::string> args;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < n && blank(text[i])) ++i;
    if (i >= n) break;
    // Reaching this point already makes an argument, so a bare pair of quotes yields an empty one.
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = text[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i < n && text[i] == '\\') ++run, ++i;
        // Three backslashes and a quote give one backslash and a literal quote.
        if (i < n && text[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even run leaves the quote to the next turn, where it toggles.
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Quoting stays on after the pair: "a""b c" is one argument, a"b c.
        if (quoted && i + 1 < n && text[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && blank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string quote_argument(std::string_view arg, std::string_view quote_when) {
  const bool quote = arg.empty() || arg.find_first_of(quote_when) != std::string_view::npos;
  std::string out;
  if (quote) out.push_back('"');
  // Backslashes are held back until the next character shows whether they must be doubled.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes * 2, '\\');
    out.push_back('"');
  } else {
    out.append(backslashes, '\\');
  }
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

}  // namespace lumo::platform
