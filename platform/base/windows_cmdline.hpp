#pragma once
// Splitting a Windows command-line text into arguments the way the Microsoft
// C runtime does it, so an installer started from a parameter text on Linux
// sees the same argument list msiexec or an NSIS installer would on Windows.
#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform {

// Arguments are separated by blanks and tabs outside quotes. 2n backslashes
// before a quote give n backslashes and the quote toggles quoting; 2n+1
// give n backslashes and a literal quote; backslashes before anything else
// are literal; "" inside quotes gives one literal quote (the post-2008 rule).
std::vector<std::string> split_windows_command_line(std::string_view text);

}  // namespace lumo::platform
