/*
 * Reads bytes one UTF-8 sequence at a time. One helper judges the sequence at a position and
 * reports how far to step, and both the check and the repair advance by that step, which is at
 * least 1, so their loops end.
 */
#include "platform/base/utf8.hpp"

#include <cstddef>

namespace lumo::platform {
namespace {

// How many bytes at `i` make one valid character (1 to 4), or 0 when they do
// not; `taken` is then the length of the invalid subpart to skip.
std::size_t valid_sequence(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& taken) {
  const unsigned char c = s[i];
  taken = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte alone; later ones take 80 to BF. The narrower ranges after E0, ED,
  // F0 and F4 keep out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) len = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) len = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) len = 4, hi = 0x8F;
  if (len == 0) return 0;
  std::size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    const unsigned char b = s[i + k];
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // For E2 82 41 the loop stops at k = 2: two bytes become one replacement and 41 is read afresh.
  taken = k;
  return k == len ? len : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t taken = 0;
  for (std::size_t i = 0; i < bytes.size(); i += taken)
    if (valid_sequence(s, bytes.size(), i, taken) == 0) return false;
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t taken = 0;
  for (std::size_t i = 0; i < bytes.size(); i += taken) {
    if (valid_sequence(s, bytes.size(), i, taken) == 0) out += kReplacement;
    else out.append(bytes.data() + i, taken);
  }
  return out;
}

}  // namespace lumo::platform
