/*
 * Parses, prints and orders semantic versions. parse_version moves one position through the three
 * numbers, then splits the rest into pre-release and build text, each cut into checked
 * identifiers. compare goes through the numbers, the pre-release and the build metadata in turn
 * and stops at the first difference. Identifiers stay strings throughout, so numeric ones can be
 * of any length and printing gives back their leading zeros.
 */
#include "common/semver.hpp"

#include <limits>

namespace lumo::common {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// Empty text does not count as numeric.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Control and non-ASCII bytes are shown in hex to keep messages printable: a newline becomes "byte
// 0x0A".
std::string quoted(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = "byte 0x";
    s += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
    s += hex[static_cast<unsigned char>(c) & 0xF];
    return s;
  }
  return std::string("'") + c + "'";
}

// One numeric part of major.minor.patch: digits without a leading zero.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
  if (pos >= text.size()) return fail(std::string("unexpected end of input while parsing ") + what + " version number");
  if (!is_digit(text[pos]))
    return fail("unexpected character " + quoted(text[pos]) + " while parsing " + what + " version number");
  // A single 0 is a valid number; only a 0 followed by another digit is refused, so "0.1.0" passes
  // and "01.1.0" does not.
  if (text[pos] == '0' && pos + 1 < text.size() && is_digit(text[pos + 1]))
    return fail(std::string("invalid leading zero in ") + what + " version number");
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    std::uint64_t d = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 just fits and 6 fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return fail(std::string("value of ") + what + " version number exceeds u64::MAX");
    value = value * 10 + d;
    ++pos;
  }
  return value;
}

// Cuts the text at dots and checks each piece. Empty text still yields one empty piece, so it
// fails just as "a..b" and "a." do; a successful result has at least one identifier.
Result<std::vector<std::string>> read_identifiers(std::string_view text, const char* what,
                                                  bool numeric_leading_zero_ok) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return fail(std::string("empty identifier segment in ") + what);
    for (char c : id)
      if (!is_ident_char(c)) return fail("unexpected character " + quoted(c) + " after " + what);
    // Applies to purely numeric identifiers only: in a pre-release "01" is refused, while "0" and
    // "01a" are fine.
    if (!numeric_leading_zero_ok && all_digits(id) && id.size() > 1 && id[0] == '0')
      return fail(std::string("invalid leading zero in ") + what + " identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers of any length: by value, then (for build metadata) by
// the count of leading zeros, more zeros ranking higher.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // The loops below stop one short of the end, so "000" keeps its last 0 as its value.
  std::size_t za = 0, zb = 0;
  while (za + 1 < a.size() && a[za] == '0') ++za;
  while (zb + 1 < b.size() && b[zb] == '0') ++zb;
  std::string_view va = a.substr(za), vb = b.substr(zb);
  // With leading zeros gone, the longer number is the larger, and equal lengths can be compared as
  // text. Nothing is converted to an integer, so nothing can overflow.
  if (va.size() != vb.size()) return va.size() <=> vb.size();
  if (auto c = va.compare(vb); c != 0) return c <=> 0;
  // Reached only for equal values: "007" ranks above "07", having two leading zeros against one.
  return za <=> zb;
}

// The first differing pair decides. Numeric identifiers rank below alphanumeric ones, and two
// alphanumeric ones compare as text, so "rc.2" is below "rc.10" but "rc2" is above "rc10".
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) c = compare_numeric(a[i], b[i]);
    else if (na != nb) c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = a[i].compare(b[i]) <=> 0;
    if (c != 0) return c;
  }
  // A list that is a prefix of the other ranks lower.
  return a.size() <=> b.size();
}

// The sizes are compared in swapped order, so an empty a against one identifier gives 1 <=> 0,
// greater. Two empty lists come out equal.
std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // No pre-release ranks above any pre-release.
  if (a.empty() || b.empty()) return b.size() <=> a.size();
  return compare_ids(a, b);
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out.append(1, '-').append(join(pre));
  if (!build.empty()) out.append(1, '+').append(join(build));
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;
  std::size_t pos = 0;
  // read_number advances pos past the digits it accepts, so each step here starts where the last
  // one ended.
  auto major = read_number(text, pos, "major");
  if (!major) return fail(major.error());
  v.major = *major;
  if (pos >= text.size() || text[pos] != '.')
    return fail(pos >= text.size() ? "unexpected end of input while parsing major version number"
                                   : "unexpected character " + quoted(text[pos]) + " after major version number");
  ++pos;
  auto minor = read_number(text, pos, "minor");
  if (!minor) return fail(minor.error());
  v.minor = *minor;
  if (pos >= text.size() || text[pos] != '.')
    return fail(pos >= text.size() ? "unexpected end of input while parsing minor version number"
                                   : "unexpected character " + quoted(text[pos]) + " after minor version number");
  ++pos;
  auto patch = read_number(text, pos, "patch");
  if (!patch) return fail(patch.error());
  v.patch = *patch;
  if (pos == text.size()) return v;

  std::string_view rest = text.substr(pos);
  if (rest[0] != '-' && rest[0] != '+')
    return fail("unexpected character " + quoted(rest[0]) + " after patch version number");
  std::string_view pre, build;
  if (rest[0] == '-') {
    // The first '+' ends the pre-release, and hyphens after it belong to the build:
    // "1.2.3-rc.1+b-2" splits into "rc.1" and "b-2". A second '+' stays in the build text and is
    // refused there as an unexpected character.
    std::size_t plus = rest.find('+');
    pre = rest.substr(1, plus == std::string_view::npos ? rest.npos : plus - 1);
    if (plus != std::string_view::npos) build = rest.substr(plus + 1);
    // Must be caught here, because further down an empty build means that none was given. An empty
    // pre-release needs no such test, as read_identifiers rejects it.
    if (plus != std::string_view::npos && build.empty()) return fail("empty identifier segment in build metadata");
    auto ids = read_identifiers(pre, "pre-release", false);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  } else {
    build = rest.substr(1);
    if (build.empty()) return fail("empty identifier segment in build metadata");
  }
  if (!build.empty()) {
    auto ids = read_identifiers(build, "build metadata", true);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  // Build metadata goes straight to compare_ids, not compare_pre: here an empty list has to rank
  // lowest, so 1.2.3 is below 1.2.3+1.
  return compare_ids(a.build, b.build);
}

}  // namespace lumo::common
