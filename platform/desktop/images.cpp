#include "platform/desktop/images.hpp"

#include <fstream>

namespace lumo::platform {

ImageFormat sniff_image_format(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= sizeof png && std::equal(std::begin(png), std::end(png), b.begin())) return ImageFormat::Png;
  // ICONDIR: reserved 0, type 1 (icon), at least one entry.
  if (b.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0 && (b[4] | b[5]) != 0)
    return ImageFormat::Ico;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  return ImageFormat::Unknown;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::span<const std::uint8_t> b) {
  // Signature (8), chunk length (4), "IHDR" (4), width (4), height (4).
  if (sniff_image_format(b) != ImageFormat::Png || b.size() < 24) return std::nullopt;
  if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  return std::pair(be32(16), be32(20));
}

Result<std::vector<IcoEntry>> ico_entries(std::span<const std::uint8_t> b) {
  if (sniff_image_format(b) != ImageFormat::Ico) return fail("not an icon file");
  const std::size_t count = b[4] | (b[5] << 8);
  std::vector<IcoEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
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
    if (e.offset >= b.size() || e.size > b.size() - e.offset)
      return fail("the image could not be decoded: an icon picture lies outside the file");
    const auto picture = b.subspan(e.offset, e.size);
    e.png = sniff_image_format(picture) == ImageFormat::Png;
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
  if (width == 0 || height == 0) return fail("the image has no pixels (" + std::to_string(width) + " × " +
                                             std::to_string(height) + ")");
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    return fail("the image is too large (" + std::to_string(width) + " × " + std::to_string(height) +
                "; at most " + std::to_string(kMaxImageSide) + " pixels a side and " +
                std::to_string(kMaxImagePixels) + " pixels)");
  return {};
}

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  if (auto ok = check_image_size(width, height); !ok) return fail(ok.error());
  const std::uint64_t expected = width * height * 4;
  if (rgba.size() != expected)
    return fail("the RGBA data holds " + std::to_string(rgba.size()) + " bytes; " + std::to_string(width) + " × " +
                std::to_string(height) + " needs " + std::to_string(expected));
  return Image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), std::move(rgba)};
}

Result<Image> read_image_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("no image file at " + path.string());
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot read " + path.string() + ": " + ec.message());
  if (size > kMaxEncodedImageBytes) return fail("the image file " + path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return fail("cannot read " + path.string());
  auto image = decode_image(bytes);
  if (!image) return fail(path.string() + ": " + image.error());
  return image;
}

}  // namespace lumo::platform
