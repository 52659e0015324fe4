/*
 * Converts between bytes and padded base64 text. Decoding first walks the symbols and the padding,
 * then checks the length, the amount of padding and the unused bits of the last symbol. Output is
 * built only after all of that passes, so the conversion loop needs no error path. Encoding takes
 * three bytes at a time and pads what remains.
 */
#include "common/base64.hpp"

namespace lumo::common {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, so the ranges must follow that table's order. Bytes outside it, '='
// included, give -1.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Symbols first, then the padding run; anything after padding is misplaced.
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    unsigned char c = static_cast<unsigned char>(text[symbols]);
    if (symbol_value(c) < 0) return fail(invalid_symbol(c, symbols));
    ++symbols;
  }
  std::size_t padding = 0;
  for (std::size_t i = symbols; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '=') {
      // A symbol after padding means the '=' before it came too early, so that one is reported:
      // "QQ=A" names byte 61 at offset 2.
      if (symbol_value(c) >= 0) return fail(invalid_symbol('=', i - 1));
      return fail(invalid_symbol(c, i));
    }
    ++padding;
  }
  // One leftover symbol carries 6 bits, too few for a byte, so no padding could complete it.
  if (symbols % 4 == 1) return fail("Invalid input length: " + std::to_string(symbols));
  const std::size_t needed = (4 - symbols % 4) % 4;
  if (padding != needed) return fail(std::string("Invalid padding"));

  // The bits of the last symbol that do not make a whole byte must be zero.
  if (symbols % 4 != 0) {
    const std::size_t last = symbols - 1;
    const int v = symbol_value(static_cast<unsigned char>(text[last]));
    // Two leftover symbols hold 12 bits, 4 of them spare; three hold 18, with 2 spare. "QR=="
    // fails because R is 17 and 17 & 0x0F is 1; "QQ==" passes.
    const int spare = symbols % 4 == 2 ? 0x0F : 0x03;
    if (v & spare)
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                  std::to_string(last) + ".");
  }

  std::vector<std::uint8_t> out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // acc is not cleared between bytes: used bits shift out at the top or are masked off, and bits
    // counts those still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace lumo::common
