#pragma once
// Images for menus and tray icons: decoded from PNG, ICO or JPEG bytes by the
// system's codec library, read from a file, or taken as raw RGBA. Always held
// as 8-bit RGBA, rows top to bottom, no padding.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.hpp"

namespace lumo::platform {

// Larger images are refused before any pixel memory is taken: an icon has no
// use for more, and a hostile header must not make the shell allocate gigabytes.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;
// Encoded input (bytes or a file) above this is refused unread.
inline constexpr std::size_t kMaxEncodedImageBytes = 32u * 1024u * 1024u;

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

enum class ImageFormat { Png, Ico, Jpeg, Unknown };
// Recognises the format by its leading bytes (never by a file name).
ImageFormat sniff_image_format(std::span<const std::uint8_t> bytes);

// Width and height from a PNG header (IHDR), if the bytes start like a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::span<const std::uint8_t> bytes);

// The pictures an ICO file lists: their place in the file, their size as the
// directory states it (256 for 0), and whether the picture is a PNG.
struct IcoEntry {
  std::uint32_t width = 0, height = 0;
  std::size_t offset = 0, size = 0;
  bool png = false;
};
Result<std::vector<IcoEntry>> ico_entries(std::span<const std::uint8_t> bytes);

// Checks a size before anything is allocated for it.
Result<void> check_image_size(std::uint64_t width, std::uint64_t height);

// Raw RGBA: `rgba` must hold exactly width * height * 4 bytes.
Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height);

// Encoded PNG, ICO (the largest picture) or JPEG, decoded by the platform's codecs.
Result<Image> decode_image(std::span<const std::uint8_t> bytes);

// A file holding an encoded image.
Result<Image> read_image_file(const std::filesystem::path& path);

}  // namespace lumo::platform
