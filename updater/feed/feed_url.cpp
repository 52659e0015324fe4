/*
 * Turns a configured feed address into the one to request by normalizing it, filling in the
 * placeholders and normalizing the result again.
 */
#include "updater/feed/feed_url.hpp"

#include "common/url.hpp"

namespace lumo::updater {
namespace {

// `from` must not be empty, or the search would match forever. Moving past the inserted text keeps
// a value that contains `from` from being replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : version) {
    // For example, "1.0.0+5" becomes "1.0.0%2B5", since "+" is 0x2B. Space and "%" pass through
    // unchanged.
    if (b < 0x20 || b == 0x7F || b == '+' || b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

Result<std::string> expand_feed_url(std::string_view endpoint, const FeedPlaceholders& values) {
  // The parser has written the braces of the path percent-encoded; those of
  // the query stay as they were. Both forms are replaced.
  auto normal = common::normalize_url(endpoint);
  if (!normal) return fail(normal.error());
  std::string url = *normal;
  const std::string version = encode_version(values.current_version);
  replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(url, "%7B%7Btarget%7D%7D", values.target);
  replace_all(url, "%7B%7Barch%7D%7D", values.arch);
  replace_all(url, "%7B%7Bbundle_type%7D%7D", values.bundle_type);
  replace_all(url, "{{current_version}}", version);
  replace_all(url, "{{target}}", values.target);
  replace_all(url, "{{arch}}", values.arch);
  replace_all(url, "{{bundle_type}}", values.bundle_type);
  // Target, arch and bundle type went in unencoded, so the finished address is parsed again and
  // can still fail here.
  return common::normalize_url(url);
}

}  // namespace lumo::updater
