#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/desktop/images.hpp"

namespace {

namespace fs = std::filesystem;
using lumo::platform::Image;

fs::path fixture(const std::string& name) { return fs::path(LUMO_SOURCE_DIR) / "tests/unit/fixtures/images" / name; }

std::vector<std::uint8_t> bytes_of(const std::string& name) {
  std::ifstream in(fixture(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> repeat(std::vector<std::uint8_t> pixel, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

TEST(ImageDecode, ValidImagesGiveTheirPixels) {
  const struct {
    const char* file;
    std::uint32_t width, height;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"rgba-3x2.png", 3, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                              10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}},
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

TEST(ImageDecode, JpegIsDecodedToNearlyItsColour) {
  auto image = lumo::platform::decode_image(bytes_of("solid-8x8.jpg"));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 8u);
  ASSERT_EQ(image->height, 8u);
  ASSERT_EQ(image->rgba.size(), 8u * 8u * 4u);
  // #3366cc, give or take the lossy coding.
  EXPECT_NEAR(image->rgba[0], 0x33, 6);
  EXPECT_NEAR(image->rgba[1], 0x66, 6);
  EXPECT_NEAR(image->rgba[2], 0xcc, 6);
  EXPECT_EQ(image->rgba[3], 255);
}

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
    EXPECT_EQ(bad_crc->rgba, lumo::platform::decode_image(bytes_of("rgba-3x2.png"))->rgba);
  }
  auto empty = lumo::platform::decode_image({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no image data");
}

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

  auto folder = lumo::platform::read_image_file(fixture(""));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("no image file at"), std::string::npos) << folder.error();

  auto damaged = lumo::platform::read_image_file(fixture("truncated.png"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().find("truncated.png: the image could not be decoded"), std::string::npos)
      << damaged.error();
}

}  // namespace
