#pragma once
// The feed address template: "{{current_version}}", "{{target}}", "{{arch}}"
// and "{{bundle_type}}" replaced in a configured feed address.
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lumo::updater {

// Percent-encodes a version for the address: control bytes, DEL, "+" and
// every byte from 0x80 up.
std::string encode_version(std::string_view version);

struct FeedPlaceholders {
  std::string current_version;  // not yet encoded
  std::string target;  // the override, or the OS name
  std::string arch;
  std::string bundle_type;  // the package kind's feed name
};

// The address actually requested for one configured feed address.
Result<std::string> expand_feed_url(std::string_view endpoint, const FeedPlaceholders& values);

}  // namespace lumo::updater
