/*
 * Converts text between UTF-8 and the UTF-16 of the Windows calls; malformed input is replaced in
 * both directions instead of being reported, so a round trip need not return the original.
 */
#include "platform/windows/base/wide.hpp"

#include <windows.h>

#include "platform/base/system.hpp"
#include "platform/base/utf8.hpp"

namespace lumo::platform::windows {

std::wstring to_wide(std::string_view utf8) {
  // Repaired first: MultiByteToWideChar's own replacement differs between
  // Windows versions.
  const std::string valid = to_valid_utf8(utf8);
  // MultiByteToWideChar treats a zero length as an error, so empty text must return first.
  if (valid.empty()) return {};
  // With no output buffer the call returns the count of UTF-16 units; the explicit input length
  // keeps a terminator out of it.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

std::string from_wide(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = static_cast<char16_t>(in[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size()) {
      const char32_t low = static_cast<char16_t>(in[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which put writes as F0 9F 98 80.
        put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // An unpaired surrogate becomes U+FFFD (EF BF BD); the unit after it is still read on its own.
    put(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return out;
}

}  // namespace lumo::platform::windows
