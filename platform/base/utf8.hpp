#pragma once
// UTF-8 as the shell checks and mends it: text from outside (a signature's
// comment, an environment variable, a tool's output, a path) is either
// refused when it is not valid, or has what is not valid replaced.
#include <string>
#include <string_view>

namespace lumo::platform {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Turns bytes into valid UTF-8, each maximal invalid subpart becoming one
// U+FFFD, the usual practice of decoders that replace rather than reject.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace lumo::platform
