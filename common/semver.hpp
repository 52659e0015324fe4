#pragma once
// Semantic versions: strict 2.0.0 syntax, precedence with a total order that
// also ranks build metadata (the feed may publish 1.2.3+1 over 1.2.3).
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lumo::common {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  std::string to_string() const;
};

Result<Version> parse_version(std::string_view text);

// Pre-release precedence first; build metadata decides only between versions
// that are equal without it, and any build metadata ranks above none.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare(a, b); }

}  // namespace lumo::common
