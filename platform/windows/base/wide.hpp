#pragma once
// UTF-8 (the shell's text) and UTF-16 (Windows' text) conversions.
#include <string>
#include <string_view>

namespace lumo::platform::windows {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view utf16);

}  // namespace lumo::platform::windows
