#pragma once
// Windows command lines: building one from an argument list, and splitting
// one into arguments the way the Microsoft C runtime does it, so an installer
// started from a parameter text on Linux sees the same argument list msiexec
// or an NSIS installer would on Windows.
#include <string>
#include <string_view>
#include <vector>

namespace lumo::platform {

// Arguments are separated by blanks and tabs outside quotes. 2n backslashes
// before a quote give n backslashes and the quote toggles quoting; 2n+1
// give n backslashes and a literal quote; backslashes before anything else
// are literal; "" inside quotes gives one literal quote (the post-2008 rule).
std::vector<std::string> split_windows_command_line(std::string_view text);

// What makes an argument need quotes for the C runtime: a blank, tab, line
// feed, vertical tab or double quote.
inline constexpr std::string_view kQuoteWhen = " \t\n\v\"";

// One argument, the inverse of the splitting above: quoted when it is empty
// or holds one of `quote_when`; a double quote is written \" with the
// backslashes before it doubled, and so are those before the closing quote.
// Readers with rules of their own (an NSIS installer's /ARGS) pass theirs.
std::string quote_argument(std::string_view arg, std::string_view quote_when = kQuoteWhen);

// The program (quoted the simpler way the system reads the first word: it
// ends at the next quote, so it cannot contain one) and its arguments.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace lumo::platform
