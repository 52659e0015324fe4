#pragma once
// URL handling for the feed: normalising through libcurl's URL parser and
// the expansion of the feed address template.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumo::updater {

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

// Percent-encodes a version for the address: control bytes, DEL, "+" and
// every byte from 0x80 up.
std::string encode_version(std::string_view version);

struct FeedPlaceholders {
  std::string current_version;  // not yet encoded
  std::string target;           // the override, or the OS name
  std::string arch;
  std::string bundle_type;      // the package kind's feed name
};

// The address actually requested for one configured feed address.
Result<std::string> expand_feed_url(std::string_view endpoint, const FeedPlaceholders& values);

}  // namespace lumo::updater
