#pragma once
// Building a Windows command line from an argument list, the inverse of the
// C runtime's (and CommandLineToArgvW's) splitting.
#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform::windows {

// One argument, quoted when it is empty or holds a blank, tab, line feed,
// vertical tab or double quote; inside quotes, backslashes are doubled where
// they precede a quote (written \") or the closing quote.
std::string quote_argument(std::string_view arg);

// The program (quoted the simpler way the system reads the first word: it
// ends at the next quote, so it cannot contain one) and its arguments.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace lumo::platform::windows
