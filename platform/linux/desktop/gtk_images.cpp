// Image decoding with gdk-pixbuf: only the loaders for the formats we accept,
// and the size is judged before the loader allocates the pixels.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/desktop/images.hpp"

namespace lumo::platform {
namespace {

struct SizeGuard {
  bool refused = false;
  std::string error;
  // Rows the loader has filled: a truncated image is still handed out by
  // some loaders, its missing rows blank.
  std::vector<bool> rows;
  std::size_t rows_done = 0;
};

void on_area_prepared(GdkPixbufLoader* loader, gpointer data) {
  auto* guard = static_cast<SizeGuard*>(data);
  if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) guard->rows.assign(gdk_pixbuf_get_height(p), false);
}

void on_area_updated(GdkPixbufLoader*, gint, gint y, gint, gint height, gpointer data) {
  auto* guard = static_cast<SizeGuard*>(data);
  for (gint r = std::max(0, y); r < y + height && r < static_cast<gint>(guard->rows.size()); ++r) {
    if (!guard->rows[r]) ++guard->rows_done;
    guard->rows[r] = true;
  }
}

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* guard = static_cast<SizeGuard*>(data);
  if (auto ok = check_image_size(width < 0 ? 0 : width, height < 0 ? 0 : height); !ok) {
    guard->refused = true;
    guard->error = ok.error();
    // A zero size tells the loader to stop before it allocates.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

Result<Image> decode_with(const char* type, std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string text = std::string("no decoder for ") + type + (error ? std::string(": ") + error->message : "");
    g_clear_error(&error);
    return fail(text);
  }
  SizeGuard guard;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &guard);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(on_area_prepared), &guard);
  g_signal_connect(loader, "area-updated", G_CALLBACK(on_area_updated), &guard);
  // In pieces, with the clock read between them: a picture that makes the
  // decoder work far beyond its size is abandoned.
  constexpr std::size_t kPiece = 64 * 1024;
  const auto deadline = std::chrono::steady_clock::now() + kMaxDecodeTime;
  gboolean written = TRUE;
  bool slow = false;
  for (std::size_t at = 0; written && at < bytes.size() && !guard.refused; at += kPiece) {
    if (std::chrono::steady_clock::now() > deadline) {
      slow = true;
      break;
    }
    written = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kPiece, bytes.size() - at), &error);
  }
  if (!slow && std::chrono::steady_clock::now() > deadline) slow = true;
  // close() must run either way; its error matters only when writing went well.
  GError* close_error = nullptr;
  const gboolean closed = gdk_pixbuf_loader_close(loader, &close_error);
  std::string failure;
  if (guard.refused) failure = guard.error;
  else if (slow) failure = "decoding took longer than " + std::to_string(kMaxDecodeTime.count()) + " ms";
  else if (!written) failure = error ? error->message : "the image data is damaged";
  else if (!closed) failure = close_error ? close_error->message : "the image data is incomplete";
  g_clear_error(&error);
  g_clear_error(&close_error);
  GdkPixbuf* pixbuf = failure.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (failure.empty() && !pixbuf) failure = "the image data holds no picture";
  if (failure.empty() && guard.rows_done < guard.rows.size()) {
    failure = "the image data is incomplete";
    pixbuf = nullptr;
  }
  Result<Image> out = fail("the image could not be decoded: " + failure);
  if (pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (auto ok = check_image_size(w < 0 ? 0 : w, h < 0 ? 0 : h); !ok) {
      out = fail(ok.error());
    } else if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
               (channels != 3 && channels != 4)) {
      out = fail("the image could not be decoded: unusual pixel layout");
    } else {
      Image image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), {}};
      image.rgba.resize(std::size_t(w) * h * 4);
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
      for (int y = 0; y < h; ++y) {
        const guint8* row = pixels + std::size_t(y) * stride;
        std::uint8_t* dst = image.rgba.data() + std::size_t(y) * w * 4;
        if (channels == 4) {
          std::memcpy(dst, row, std::size_t(w) * 4);
        } else {
          for (int x = 0; x < w; ++x) {
            dst[x * 4] = row[x * 3];
            dst[x * 4 + 1] = row[x * 3 + 1];
            dst[x * 4 + 2] = row[x * 3 + 2];
            dst[x * 4 + 3] = 255;
          }
        }
      }
      out = std::move(image);
    }
  }
  g_object_unref(loader);
  return out;
}

bool has_png_end(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t iend[] = {'I', 'E', 'N', 'D'};
  return std::search(b.begin(), b.end(), std::begin(iend), std::end(iend)) != b.end();
}

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("no image data");
  if (bytes.size() > kMaxEncodedImageBytes) return fail("the image data is too large");
  if (auto ok = check_encoded_image(bytes); !ok) return fail(ok.error());
  switch (sniff_image_format(bytes)) {
    case ImageFormat::Png:
      if (!has_png_end(bytes)) return fail("the image could not be decoded: the image data is incomplete");
      return decode_with("png", bytes);
    case ImageFormat::Jpeg: return decode_with("jpeg", bytes);
    case ImageFormat::Unknown: return fail("not an image this shell reads (PNG, ICO or JPEG)");
    case ImageFormat::Ico: break;
  }
  // gdk-pixbuf's icon loader reads only BMP pictures; the PNG pictures of
  // modern icons are handed to its PNG loader. The largest picture wins.
  auto entries = ico_entries(bytes);
  if (!entries) return fail(entries.error());
  const IcoEntry* best = nullptr;
  for (const auto& e : *entries) {
    if (auto ok = check_image_size(e.width, e.height); !ok) return fail(ok.error());
    if (!best || std::uint64_t(e.width) * e.height > std::uint64_t(best->width) * best->height) best = &e;
  }
  if (!best) return fail("the image could not be decoded: the icon holds no picture");
  if (best->png) {
    const auto picture = bytes.subspan(best->offset, best->size);
    if (!has_png_end(picture)) return fail("the image could not be decoded: the image data is incomplete");
    return decode_with("png", picture);
  }
  return decode_with("ico", bytes);
}

Result<Image> scale_image(const Image& image, std::uint32_t side) {
  if (auto ok = check_image_size(side, side); !ok) return fail(ok.error());
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4 || image.rgba.empty())
    return fail("the image has no pixels");
  if (image.width == side && image.height == side) return image;
  // gdk-pixbuf reads the pixels in place; the scaled copy is its own.
  GdkPixbuf* source =
      gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                               static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  if (!source) return fail("the image could not be scaled");
  // Down: a box filter (bilinear weighs every source pixel of a large
  // reduction, ten times slower for a 4096 × 4096 image); up: bilinear.
  const bool down = image.width > side || image.height > side;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, static_cast<int>(side), static_cast<int>(side),
                                              down ? GDK_INTERP_TILES : GDK_INTERP_BILINEAR);
  g_object_unref(source);
  if (!scaled) return fail("the image could not be scaled");
  Image out{side, side, std::vector<std::uint8_t>(std::size_t(side) * side * 4)};
  const int stride = gdk_pixbuf_get_rowstride(scaled);
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
  for (std::uint32_t y = 0; y < side; ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * side * 4, pixels + std::size_t(y) * stride, std::size_t(side) * 4);
  g_object_unref(scaled);
  return out;
}

// GTK draws menu icons at 16 pixels; status icons ask for 16 to 48 by panel,
// and scale what they get.
std::uint32_t menu_icon_side() { return 16; }
std::uint32_t tray_icon_side() { return 32; }

}  // namespace lumo::platform
