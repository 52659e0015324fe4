#pragma once
// Images for menus and tray icons: decoded from PNG, ICO or JPEG bytes by the
// system's codec library, read from a file, or taken as raw RGBA. Always held
// as 8-bit RGBA, rows top to bottom, no padding.
#include <chrono>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lumo::platform {

// Larger images are refused before any pixel memory is taken: an icon has no
// use for more, and a hostile header must not make the shell allocate gigabytes.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096ull;
// Encoded input (bytes or a file) above this is refused unread.
inline constexpr std::size_t kMaxEncodedImageBytes = 32u * 1024u * 1024u;
// Decoder bombs: each scan of a progressive JPEG costs the decoder a pass
// over the whole picture (real ones have about ten), and every compressed
// text or profile chunk of a PNG is inflated in full (real ones have one or
// two). Counted in the encoded bytes before any decoder sees them.
inline constexpr std::size_t kMaxJpegScans = 100;
inline constexpr std::size_t kMaxPngChunks = 4096;
inline constexpr std::size_t kMaxPngTextChunks = 64;
inline constexpr std::size_t kMaxPngCompressedChunks = 4;
// A decode that takes longer than this is abandoned (the loader is fed in
// pieces and the clock read between them).
inline constexpr std::chrono::milliseconds kMaxDecodeTime{2000};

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

// Refuses encoded bytes a decoder would spend far too long on (the counts
// above), reading only the container's structure (PNG chunks, JPEG markers;
// the PNG pictures of an ICO too). Other bytes pass: the decoder judges them.
Result<void> check_encoded_image(std::span<const std::uint8_t> bytes);

// Encoded PNG, ICO (the largest picture) or JPEG, decoded by the platform's
// codecs within kMaxDecodeTime. Any thread.
Result<Image> decode_image(std::span<const std::uint8_t> bytes);

// Whether a page may name this path for an image: absolute, and on Windows
// no network share (\\server\share), device namespace (\\?\, \\.\), device
// name (NUL, COM1, ...) or drive the system maps to a network share.
Result<void> check_image_path(const std::filesystem::path& path);
// A file holding an encoded image: only a regular file (no device, FIFO or
// socket), its size judged before anything is read. Any thread.
Result<std::vector<std::uint8_t>> read_image_bytes(const std::filesystem::path& path);
Result<Image> read_image_file(const std::filesystem::path& path);

// The image at `side` × `side` pixels, as menus and tray icons show it,
// scaled by the platform's codecs (a copy when it already has that size).
Result<Image> scale_image(const Image& image, std::uint32_t side);
// The size menus and tray icons are drawn at here.
std::uint32_t menu_icon_side();
std::uint32_t tray_icon_side();

}  // namespace lumo::platform
