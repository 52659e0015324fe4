// Encoded images (PNG, ICO, JPEG) as pages hand them to the image service;
// the seeds include decoder bombs, refused from their structure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "platform/desktop/images.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = lumo::platform::decode_image(std::span(data, size));
  if (image) {
    // A decoded image is within the limits and its pixels fill it exactly.
    FUZZ_CHECK(lumo::platform::check_image_size(image->width, image->height).ok());
    FUZZ_CHECK(image->rgba.size() == std::size_t(image->width) * image->height * 4);
    // Any decoded image can become an icon, at exactly the drawn size.
    auto icon = lumo::platform::scale_image(*image, 16);
    FUZZ_CHECK(icon && icon->width == 16 && icon->height == 16 && icon->rgba.size() == 16u * 16u * 4u);
  } else {
    FUZZ_CHECK(!image.error().empty());
  }
  return 0;
}
