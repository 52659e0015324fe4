#pragma once
// Writing the feed manifest (latest.json), checked with the shell's own reader.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace lumo::release {

struct ManifestInput {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  // Per-platform form: key, URL, signature (single-line form).
  std::vector<std::tuple<std::string, std::string, std::string>> platforms;
  // Single-bundle form, used when `platforms` is empty.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The manifest text, or why the shell would not accept it.
Result<std::string> write_manifest(const ManifestInput& input);

// Now as an RFC 3339 date-time in UTC, to the second.
std::string now_rfc3339();

}  // namespace lumo::release
