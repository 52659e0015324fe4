#pragma once
// Absolute URLs through libcurl's URL parser: the normal form, the scheme,
// the host and the origin.
#include <string>
#include <string_view>

#include "common/result.hpp"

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

// The origin of an address as a browser states it: "scheme://host" and
// ":port" when it is not the scheme's default, in lower case. "null" for an
// address without a host (about:, data:, file:, mailto:) and for one that
// does not parse: such origins never equal a real one.
std::string origin_of(std::string_view address);

}  // namespace lumo::common
