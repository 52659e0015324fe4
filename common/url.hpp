#pragma once
// Absolute URLs through libcurl's URL parser: the normal form, the scheme
// and the host.
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace lumo::common {

// Parses an absolute URL and writes it out normalised: scheme and host in
// lower case, default port dropped, dot segments resolved, and the characters
// a URL may not carry percent-encoded (in the path also the braces, which
// stay as they are in the query).
Result<std::string> normalize_url(std::string_view text);

// The scheme of an absolute URL, in lower case.
Result<std::string> url_scheme(std::string_view text);

// The host of an absolute URL as written out normalised, followed by ":" and
// the port when the URL names one other than its scheme's default.
Result<std::string> url_host(std::string_view text);

}  // namespace lumo::common
