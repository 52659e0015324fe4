/*
 * Judges encoded images by their structure before a decoder spends time or memory on them, and
 * checks the sizes of raw pixels. The leading bytes pick the format, and that choice steers the
 * header, icon directory and chunk or marker walks. Reading a file goes through the path check,
 * the byte read and the decoder in that order, and the first failure ends it.
 */
#include "platform/desktop/images.hpp"

#include <algorithm>

namespace lumo::platform {

ImageFormat sniff_image_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= sizeof png && std::equal(std::begin(png), std::end(png), b.begin())) return ImageFormat::Png;
  // ICONDIR: reserved 0, type 1 (icon), at least one entry.
  if (b.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0 && (b[4] | b[5]) != 0) return ImageFormat::Ico;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  return ImageFormat::Unknown;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::span<const std::uint8_t> b) {
  // Signature (8), chunk length (4), "IHDR" (4), width (4), height (4).
  if (sniff_image_format(b) != ImageFormat::Png || b.size() < 24) return std::nullopt;
  // The sniffer looks at the signature alone, so the first chunk's type is checked here before its
  // data is taken for a size.
  if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  return std::pair(be32(16), be32(20));
}

Result<std::vector<IcoEntry>> ico_entries(std::span<const std::uint8_t> b) {
  if (sniff_image_format(b) != ImageFormat::Ico) return fail("not an icon file");
  // The count is little-endian and comes from the file, so it can claim up to 65535 entries; each
  // one is bounds-checked before it is read.
  const std::size_t count = b[4] | (b[5] << 8);
  std::vector<IcoEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The directory header takes 6 bytes and each entry 16, so entry 2 starts at byte 38.
    const std::size_t at = 6 + i * 16;
    if (at + 16 > b.size()) return fail("the image could not be decoded: the icon directory is cut short");
    const auto le32 = [&](std::size_t p) {
      return b[p] | std::uint32_t(b[p + 1]) << 8 | std::uint32_t(b[p + 2]) << 16 | std::uint32_t(b[p + 3]) << 24;
    };
    IcoEntry e;
    e.width = b[at] ? b[at] : 256;
    e.height = b[at + 1] ? b[at + 1] : 256;
    e.size = le32(at + 8);
    e.offset = le32(at + 12);
    // The offset is tested first so that the subtraction cannot wrap; adding offset and size
    // instead could overflow where std::size_t has 32 bits.
    if (e.offset >= b.size() || e.size > b.size() - e.offset)
      return fail("the image could not be decoded: an icon picture lies outside the file");
    const auto picture = b.subspan(e.offset, e.size);
    e.png = sniff_image_format(picture) == ImageFormat::Png;
    // The directory has one byte per side and cannot state more than 256, so for a PNG picture its
    // own header decides.
    if (e.png) {
      const auto dims = png_header_size(picture);
      if (!dims) return fail("the image could not be decoded: an icon picture has no PNG header");
      e.width = dims->first;
      e.height = dims->second;
    }
    out.push_back(e);
  }
  return out;
}

Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0)
    return fail("the image has no pixels (" + std::to_string(width) + " × " + std::to_string(height) + ")");
  // Testing the sides first keeps the product small: at most 8192 × 8192, far from overflowing 64
  // bits. The pixel limit is the tighter one for large pictures: 8192 × 2048 just passes, 8192 ×
  // 2049 does not.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    return fail("the image is too large (" + std::to_string(width) + " × " + std::to_string(height) + "; at most " +
                std::to_string(kMaxImageSide) + " pixels a side and " + std::to_string(kMaxImagePixels) + " pixels)");
  return {};
}

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  if (auto ok = check_image_size(width, height); !ok) return fail(ok.error());
  // Cannot overflow, because check_image_size has already bounded both sides; the order of these
  // two steps matters.
  const std::uint64_t expected = width * height * 4;
  if (rgba.size() != expected)
    return fail("the RGBA data holds " + std::to_string(rgba.size()) + " bytes; " + std::to_string(width) + " × " +
                std::to_string(height) + " needs " + std::to_string(expected));
  return Image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(rgba)};
}

Result<Image> read_image_file(const std::filesystem::path& path) {
  if (auto ok = check_image_path(path); !ok) return fail(ok.error());
  auto bytes = read_image_bytes(path);
  if (!bytes) return fail(bytes.error());
  auto image = decode_image(*bytes);
  // The decoder sees bytes and not a file, so the path is put in front of its message here.
  if (!image) return fail(path.string() + ": " + image.error());
  return image;
}

namespace {

// The caller must make sure that four bytes are there from `at`.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Walks the chunks from the end of the 8-byte signature and counts them by kind, without inflating
// or checking any. A text chunk that is compressed counts towards three limits at once: chunks,
// texts and compressed chunks.
Result<void> check_png(std::span<const std::uint8_t> b) {
  std::size_t chunks = 0, texts = 0, compressed = 0;
  // A chunk is its length (4), type (4), data and checksum (4), so 12 bytes is the smallest. Each
  // turn moves on by at least that much, which ends the loop.
  for (std::size_t at = 8; at + 12 <= b.size();) {
    const std::uint32_t length = be32(b, at);
    const auto type = b.subspan(at + 4, 4);
    // Reads four characters of `name`, so it must have at least that many.
    const auto is = [&](const char* name) { return std::equal(type.begin(), type.end(), name); };
    if (++chunks > kMaxPngChunks)
      return fail("the image could not be decoded: it holds more than " + std::to_string(kMaxPngChunks) +
                  " PNG chunks");
    const bool text = is("tEXt") || is("zTXt") || is("iTXt");
    if (text && ++texts > kMaxPngTextChunks)
      return fail("the image could not be decoded: it holds more than " + std::to_string(kMaxPngTextChunks) +
                  " PNG text chunks");
    bool packed = is("zTXt") || is("iCCP");
    // The loop condition leaves at least 12 bytes from `at`, so this subtraction cannot wrap.
    if (is("iTXt") && length <= b.size() - at - 8) {
      // Keyword, NUL, then the compression flag.
      const auto data = b.subspan(at + 8, length);
      const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
      // A chunk with no NUL, or with nothing after it, counts as not compressed.
      packed = nul != data.end() && nul + 1 != data.end() && *(nul + 1) != 0;
    }
    if (packed && ++compressed > kMaxPngCompressedChunks)
      return fail("the image could not be decoded: it holds more than " + std::to_string(kMaxPngCompressedChunks) +
                  " compressed PNG text or profile chunks");
    if (is("IEND")) break;
    if (length > b.size() - at - 12) break;  // cut short: the decoder says so
    // An IHDR at 8 with 13 bytes of data puts the next chunk at 33. The test above keeps `at`
    // within the bytes.
    at += 12 + std::size_t(length);
  }
  return {};
}

// Steps from marker to marker by their stated lengths and counts the start-of-scan ones (DA).
// Bytes that make no sense end the walk or are stepped over, not refused; too many scans is the
// one failure.
Result<void> check_jpeg(std::span<const std::uint8_t> b) {
  std::size_t scans = 0;
  std::size_t at = 2;  // after SOI
  while (at + 1 < b.size()) {
    if (b[at] != 0xFF) {
      ++at;  // stray byte: the decoder judges it
      continue;
    }
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, since the second FF may itself begin the marker.
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0xD9) break;  // EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (at + 2 > b.size()) break;
    const std::size_t length = std::size_t(b[at]) << 8 | b[at + 1];
    // The length includes its own two bytes, so less than 2 is malformed.
    if (length < 2) break;
    // This may land past the end, in which case the loop condition stops the walk.
    at += length;
    if (marker != 0xDA) continue;
    if (++scans > kMaxJpegScans)
      return fail("the image could not be decoded: it holds more than " + std::to_string(kMaxJpegScans) +
                  " JPEG scans");
    // The scan's coded data runs to the next marker other than a stuffed
    // zero or a restart.
    while (at + 1 < b.size() && !(b[at] == 0xFF && b[at + 1] != 0 && !(b[at + 1] >= 0xD0 && b[at + 1] <= 0xD7))) ++at;
  }
  return {};
}

}  // namespace

Result<void> check_encoded_image(std::span<const std::uint8_t> bytes) {
  switch (sniff_image_format(bytes)) {
    case ImageFormat::Png: return check_png(bytes);
    case ImageFormat::Jpeg: return check_jpeg(bytes);
    case ImageFormat::Ico: {
      auto entries = ico_entries(bytes);
      // An unreadable directory is no refusal at this stage; the check is about cost alone.
      if (!entries) return {};
      for (const auto& e : *entries)
        if (e.png)
          if (auto ok = check_png(bytes.subspan(e.offset, e.size)); !ok) return ok;
      return {};
    }
    case ImageFormat::Unknown: return {};
  }
  return {};
}

}  // namespace lumo::platform
