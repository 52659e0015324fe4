/*
 * Checks how images get into the shell as RGBA pixels: decoded from encoded bytes, built from raw
 * pixels, read from a file or scaled to an icon's size. Fixture files go through the decoder, and
 * the results are compared with exact pixels or, for refusals, with a part of the error text.
 * Limits on size and structure have to be answered with their own errors, and the costly cases are
 * also timed. The file tests end in a platform branch, because the paths that must be refused
 * differ between Windows and the other systems.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/desktop/images.hpp"

namespace {

namespace fs = std::filesystem;
using lumo::platform::Image;

// An empty name gives the fixture folder itself, which the file test uses as a path that is no
// file.
fs::path fixture(const std::string& name) { return fs::path(LUMO_SOURCE_DIR) / "tests/unit/fixtures/images" / name; }

// Binary mode keeps Windows from translating line ends inside image data. A file that can't be
// opened gives an empty vector, so a lost fixture shows up as the decoder's "no image data".
std::vector<std::uint8_t> bytes_of(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds the expected pixels of a one-colour picture: four bytes repeated 16 times are the 64
// bytes of a 4 × 4 image.
std::vector<std::uint8_t> repeat(std::vector<std::uint8_t> pixel, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

// Pixels come out as four bytes each, row after row, with the colour not multiplied by alpha:
// half-transparent green stays 0, 255, 0, 128. A file without alpha gets 255 in every fourth byte.
TEST(ImageDecode, ValidImagesGiveTheirPixels) {
  const struct {
    const char* file;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"rgba-3x2.png", 3, 2, {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                              10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 120}},
      {"rgb-2x2.png", 2, 2, {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}},
      // An icon file gives its largest picture.
      {"two-sizes.ico", 4, 4, repeat({0, 200, 0, 255}, 16)},
      {"bmp-3x3.ico", 3, 3, repeat({200, 100, 50, 255}, 9)},
  };
  for (const auto& c : cases) {
    auto image = lumo::platform::decode_image(bytes_of(c.file));
    ASSERT_TRUE(image) << c.file << ": " << image.error();
    EXPECT_EQ(image->width, c.width) << c.file;
    EXPECT_EQ(image->height, c.height) << c.file;
    EXPECT_EQ(image->rgba, c.rgba) << c.file;
  }
}

// The coding is lossy, so each colour may be off by up to 6: red, 0x33 or 51, may come out as 45
// to 57. Alpha isn't part of a JPEG and must be exactly 255.
TEST(ImageDecode, JpegIsDecodedToNearlyItsColour) {
  auto image = lumo::platform::decode_image(bytes_of("solid-8x8.jpg"));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 8u);
  ASSERT_EQ(image->height, 8u);
  // Checked with ASSERT, since the lines below index into the pixels.
  ASSERT_EQ(image->rgba.size(), 8u * 8u * 4u);
  // #3366cc, give or take the lossy coding.
  EXPECT_NEAR(image->rgba[0], 0x33, 6);
  EXPECT_NEAR(image->rgba[1], 0x66, 6);
  EXPECT_NEAR(image->rgba[2], 0xcc, 6);
  EXPECT_EQ(image->rgba[3], 255);
}

// Each kind of refusal has its own wording, so a file refused for the wrong reason fails too. The
// 20000 × 1 picture has few pixels and is refused all the same, and the size limit also holds for
// a PNG packed inside an icon.
TEST(ImageDecode, DamagedOrHostileDataIsAClearError) {
  const struct {
    const char* file;
    const char* error_part;
  } cases[] = {
      {"truncated.png", "could not be decoded"},
      {"truncated.ico", "could not be decoded"},
      {"truncated.jpg", "could not be decoded"},
      // Refused from the header, before pixel memory for 60000 × 60000 is asked for.
      {"huge.png", "too large (60000 × 60000"},
      {"wide.png", "too large (20000 × 1"},
      {"huge-png-inside.ico", "too large"},
      {"not-an-image.txt", "not an image this shell reads"},
  };
  for (const auto& c : cases) {
    auto image = lumo::platform::decode_image(bytes_of(c.file));
    ASSERT_FALSE(image) << c.file;
    EXPECT_NE(image.error().find(c.error_part), std::string::npos) << c.file << ": " << image.error();
  }
  // A wrong checksum in the header: libpng (gdk-pixbuf) refuses it, Wine's
  // WIC reads on; either way nothing but the true pixels comes out.
  if (auto bad_crc = lumo::platform::decode_image(bytes_of("bad-crc.png"))) {
    // Runs only where the platform's decoder accepts the file; a refusal passes without a check.
    EXPECT_EQ(bad_crc->rgba, lumo::platform::decode_image(bytes_of("rgba-3x2.png"))->rgba);
  }
  auto empty = lumo::platform::decode_image({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no image data");
}

// The byte count must be exactly width × height × 4: for 2 × 3 that is 24, and both 23 and 28 are
// refused. The size limits come before this comparison, as the rows with 4 bytes show: they report
// "too large", not a mismatch. In the last row 2^62 × 4 is 2^64, which wraps to 0 and would match
// the empty data.
TEST(ImageFromRgba, SizeMustMatchTheData) {
  const struct {
    std::size_t bytes;
    std::uint64_t width, height;
    const char* error_part;  // nullptr: accepted
  } cases[] = {
      {2 * 3 * 4, 2, 3, nullptr},
      {1 * 1 * 4, 1, 1, nullptr},
      {2 * 3 * 4 - 1, 2, 3, "holds 23 bytes; 2 × 3 needs 24"},
      {2 * 3 * 4 + 4, 2, 3, "holds 28 bytes; 2 × 3 needs 24"},
      {0, 0, 5, "no pixels"},
      {4, 100000, 1, "too large"},
      {4, 5000, 5000, "too large"},
      // width * height * 4 would wrap around in 64 bits without the side limit.
      {0, 1ull << 62, 4, "too large"},
  };
  for (const auto& c : cases) {
    // Only the number of bytes matters here; the value 7 is never looked at.
    auto image = lumo::platform::image_from_rgba(std::vector<std::uint8_t>(c.bytes, 7), c.width, c.height);
    if (!c.error_part) {
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->rgba.size(), c.bytes);
    } else {
      ASSERT_FALSE(image) << c.width << "x" << c.height;
      EXPECT_NE(image.error().find(c.error_part), std::string::npos) << image.error();
    }
  }
}

TEST(ImageFile, ReadsAFileAndNamesWhatIsWrong) {
  auto image = lumo::platform::read_image_file(fixture("rgba-3x2.png"));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 3u);

  auto missing = lumo::platform::read_image_file(fixture("no-such.png"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no image file at"), std::string::npos) << missing.error();

  // A folder exists but is no image file, and gets the same answer as a missing path.
  auto folder = lumo::platform::read_image_file(fixture(""));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("no image file at"), std::string::npos) << folder.error();

  // For a file that was read but not decoded, the decoder's error follows the file's name.
  auto damaged = lumo::platform::read_image_file(fixture("truncated.png"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("truncated.png: the image could not be decoded"), std::string::npos)
      << damaged.error();
}

// Small files that would make a decoder work far beyond their size are
// refused from their structure alone, before any decoder sees them, and at
// once; real files of the same kinds still decode.
TEST(ImageDecode, DecoderBombsAreRefusedFromTheirStructureAtOnce) {
  const struct {
    const char* file;
    const char* error_part;
  } bombs[] = {
      {"many-scans.jpg", "more than 100 JPEG scans"},
      {"many-text-chunks.png", "more than 4 compressed PNG text or profile chunks"},
      {"many-text-chunks.ico", "more than 4 compressed PNG text or profile chunks"},
  };
  for (const auto& b : bombs) {
    const auto bytes = bytes_of(b.file);
    // Makes sure the fixture is really there and long enough to be a bomb; an empty one would be
    // refused for another reason.
    ASSERT_GT(bytes.size(), 10000u) << b.file;
    // The clock starts after the file is read, so only the refusal is timed, not the disk.
    const auto start = std::chrono::steady_clock::now();
    auto image = lumo::platform::decode_image(bytes);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(image) << b.file;
    EXPECT_NE(image.error().find(b.error_part), std::string::npos) << b.file << ": " << image.error();
    EXPECT_LT(took, std::chrono::milliseconds(100)) << b.file;
  }
  // Uncompressed text chunks have a count of their own.
  auto texts = bytes_of("rgba-3x2.png");
  // The checksum bytes are left at zero, yet the error expected below is the one about the count.
  std::vector<std::uint8_t> text_chunk = {0, 0, 0, 3, 't', 'E', 'X', 't', 'k', 0, 'v', 0, 0, 0, 0};
  // The first 33 bytes are the PNG signature (8) and the header chunk (25), which has to come
  // first. The text chunks go in right behind it, before the rest of the file.
  std::vector<std::uint8_t> many(texts.begin(), texts.begin() + 33);
  // The loop runs to the limit inclusive, which makes one chunk more than is allowed.
  for (std::size_t i = 0; i <= lumo::platform::kMaxPngTextChunks; ++i)
    many.insert(many.end(), text_chunk.begin(), text_chunk.end());
  many.insert(many.end(), texts.begin() + 33, texts.end());
  const auto refused = lumo::platform::check_encoded_image(many);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("PNG text chunks"), std::string::npos) << refused.error();

  // A progressive JPEG has several scans by nature, so the limit on scans must leave room for real
  // ones.
  auto progressive = lumo::platform::decode_image(bytes_of("progressive.jpg"));
  ASSERT_TRUE(progressive) << progressive.error();
  EXPECT_EQ(progressive->width, 64u);
}

// The icon's largest picture is 4 × 4, so 16 and 32 enlarge it and 4 keeps its size. With a single
// colour throughout, blending neighbours must not change any value.
TEST(ImageScale, IconsAreScaledToTheirDrawnSize) {
  auto image = lumo::platform::decode_image(bytes_of("two-sizes.ico"));
  ASSERT_TRUE(image) << image.error();
  for (std::uint32_t side : {16u, 32u, 4u}) {
    auto scaled = lumo::platform::scale_image(*image, side);
    ASSERT_TRUE(scaled) << scaled.error();
    EXPECT_EQ(scaled->width, side);
    EXPECT_EQ(scaled->height, side);
    ASSERT_EQ(scaled->rgba.size(), std::size_t(side) * side * 4);
    // One colour in, the same colour out.
    EXPECT_EQ(scaled->rgba[0], 0);
    EXPECT_EQ(scaled->rgba[1], 200);
    EXPECT_EQ(scaled->rgba[3], 255);
  }
  // An image without pixels is an error, not an empty result.
  EXPECT_FALSE(lumo::platform::scale_image(Image{}, 16));
}

#ifndef _WIN32
// Only regular files are read: a device or a FIFO is refused at once, never
// read from or waited on.
TEST(ImageFile, DevicesAndFifosAreRefusedWithoutWaiting) {
  // The process id in the name keeps test runs at the same time from meeting on one FIFO.
  const auto fifo = fs::temp_directory_path() / ("lumo-image-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero never ends, and opening a FIFO to read normally blocks until a writer comes, so a
  // plain open and read would hang on either.
  for (const fs::path& path : {fs::path("/dev/zero"), fifo, fs::path("/dev/null")}) {
    const auto start = std::chrono::steady_clock::now();
    auto image = lumo::platform::read_image_file(path);
    ASSERT_FALSE(image) << path;
    EXPECT_NE(image.error().find("not a regular file"), std::string::npos) << image.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  fs::remove(fifo);
  auto relative = lumo::platform::read_image_file("rgba-3x2.png");
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("must be absolute"), std::string::npos) << relative.error();
}
#else
// Covers network shares in both slash styles, device prefixes, reserved device names with and
// without an extension, and a named stream behind a file name. The error has to be "is not
// allowed", so an answer that the file is missing doesn't pass.
TEST(ImageFile, NetworkAndDevicePathsAreRefusedUnread) {
  for (const char* path : {"\\\\server\\share\\a.png", "//server/share/a.png", "\\\\?\\C:\\a.png", "\\\\.\\COM1",
                           "C:\\x\\NUL.png", "C:\\x\\com3", "C:\\a.png:stream", "C:\\x\\CON"}) {
    auto image = lumo::platform::read_image_file(path);
    ASSERT_FALSE(image) << path;
    EXPECT_NE(image.error().find("is not allowed"), std::string::npos) << path << ": " << image.error();
  }
  // "C:a.png" names a drive but still depends on that drive's current folder, so it counts as
  // relative.
  for (const char* path : {"a.png", "C:a.png"}) {
    auto image = lumo::platform::read_image_file(path);
    ASSERT_FALSE(image) << path;
    EXPECT_NE(image.error().find("must be absolute"), std::string::npos) << path << ": " << image.error();
  }
}
#endif

}  // namespace
