// Image decoding with the Windows Imaging Component. Sizes are judged from the
// headers before WIC is asked for pixels (some decoders allocate the whole
// picture as soon as they open it).
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>

#include "platform/desktop/images.hpp"
#include "platform/windows/base/com_apartment.hpp"
#include "platform/windows/base/icon_sides.hpp"
#include "platform/windows/base/os_error.hpp"

namespace lumo::platform {
namespace {

// Owns one COM reference and releases it at scope end, so the early returns below need no cleanup.
// A copy would not AddRef, so these stay plain locals and are not passed by value.
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  // For calls that hand back an interface. The pointer must still be null, since an old one would
  // be overwritten without a Release.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

using windows::ComApartment;
using windows::hresult_text;

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("no image data");
  if (bytes.size() > kMaxEncodedImageBytes) return fail("the image data is too large");
  const ImageFormat format = sniff_image_format(bytes);
  if (format == ImageFormat::Unknown) return fail("not an image this shell reads (PNG, ICO or JPEG)");
  if (auto ok = check_encoded_image(bytes); !ok) return fail(ok.error());
  if (format == ImageFormat::Png) {
    const auto dims = png_header_size(bytes);
    if (!dims) return fail("the image could not be decoded: no PNG header");
    if (auto ok = check_image_size(dims->first, dims->second); !ok) return fail(ok.error());
  }
  if (format == ImageFormat::Ico) {
    auto entries = ico_entries(bytes);
    if (!entries) return fail(entries.error());
    // Each entry is judged, not just the one that will be picked: a single oversized picture
    // refuses the whole icon.
    for (const auto& e : *entries)
      if (auto ok = check_image_size(e.width, e.height); !ok) return fail(ok.error());
  }

  // Declared before the COM pointers because locals are destroyed in reverse order: the interfaces
  // are released first, the apartment goes last.
  ComApartment apartment(COINIT_MULTITHREADED);  // a thread already in another apartment keeps it
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return fail("the image decoder is not available (" + hresult_text(hr) + ")");
  Com<IWICStream> stream;
  // The stream reads the caller's bytes in place and does not copy them, so they must outlive the
  // stream and the decoder, as they do within this call. The const_cast only suits the signature.
  if (FAILED(hr = factory->CreateStream(stream.out())) ||
      FAILED(hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, decoder.out())))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  UINT frames = 0;
  if (FAILED(hr = decoder->GetFrameCount(&frames)) || frames == 0)
    return fail("the image could not be decoded: it holds no picture");
  // An icon gives its largest picture; other formats their first.
  UINT best = 0;
  std::uint64_t best_area = 0;
  // With icon frames of 16, 48 and 32 pixels a side the areas are 256, 2304 and 1024, so index 1
  // wins. The comparison is strict, so equal areas keep the earlier frame. A frame that cannot be
  // read is passed over; if none can, best stays 0 and the GetFrame after the loop reports the
  // error.
  for (UINT i = 0; i < (format == ImageFormat::Ico ? frames : 1); ++i) {
    Com<IWICBitmapFrameDecode> frame;
    UINT w = 0, h = 0;
    if (FAILED(decoder->GetFrame(i, frame.out())) || FAILED(frame->GetSize(&w, &h))) continue;
    if (std::uint64_t(w) * h > best_area) {
      best_area = std::uint64_t(w) * h;
      best = i;
    }
  }
  Com<IWICBitmapFrameDecode> frame;
  UINT w = 0, h = 0;
  if (FAILED(hr = decoder->GetFrame(best, frame.out())) || FAILED(hr = frame->GetSize(&w, &h)))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  // Checked on the size the decoder itself reports, since that size, not the header's, sets the
  // pixel allocation below.
  if (auto ok = check_image_size(w, h); !ok) return fail(ok.error());
  Com<IWICFormatConverter> converter;
  // Whatever the frame's own format (palette, grey, no alpha), this yields four bytes a pixel with
  // straight alpha, which the buffer size and the stride of w * 4 rely on.
  if (FAILED(hr = factory->CreateFormatConverter(converter.out())) ||
      FAILED(hr = converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  Image image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  if (FAILED(hr = converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(image.rgba.size()), image.rgba.data())))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  // WIC delivered B, G, R, A; swapping bytes 0 and 2 of each pixel makes it the R, G, B, A that
  // Image holds.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

Result<Image> scale_image(const Image& image, std::uint32_t side) {
  if (auto ok = check_image_size(side, side); !ok) return fail(ok.error());
  // The buffer must match the dimensions exactly, as WIC is told to read height rows of width * 4
  // bytes: a 2 × 3 image needs 24 bytes.
  if (image.rgba.empty() || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return fail("the image has no pixels");
  // Already the right size: a copy is returned without starting WIC.
  if (image.width == side && image.height == side) return image;
  ComApartment apartment(COINIT_MULTITHREADED);
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return fail("the image scaler is not available (" + hresult_text(hr) + ")");
  // RGBA read as BGRA: the scaler treats the channels alike.
  Com<IWICBitmap> source;
  Com<IWICBitmapScaler> scaler;
  // The result is square whatever the source's shape, so a 64 × 32 image is stretched, not padded.
  // The channel order goes through unchanged, so no swap follows CopyPixels.
  if (FAILED(hr = factory->CreateBitmapFromMemory(image.width, image.height, GUID_WICPixelFormat32bppBGRA,
                                                  image.width * 4, static_cast<UINT>(image.rgba.size()),
                                                  const_cast<BYTE*>(image.rgba.data()), source.out())) ||
      FAILED(hr = factory->CreateBitmapScaler(scaler.out())) ||
      FAILED(hr = scaler->Initialize(source.p, side, side, WICBitmapInterpolationModeFant)))
    return fail("the image could not be scaled (" + hresult_text(hr) + ")");
  Image out{side, side, std::vector<std::uint8_t>(std::size_t(side) * side * 4)};
  if (FAILED(hr = scaler->CopyPixels(nullptr, side * 4, static_cast<UINT>(out.rgba.size()), out.rgba.data())))
    return fail("the image could not be scaled (" + hresult_text(hr) + ")");
  return out;
}

// Menus and the notification area both draw small icons, each at the DPI of
// its monitor: an icon is kept at the largest of them, so it is only ever
// scaled down for the monitor it shows on.
std::uint32_t menu_icon_side() {
  int side = std::max(16, windows::icon_sides_for_dpi(GetDpiForSystem()).small);
  // The callback captures nothing, as a Windows callback must, so the running maximum travels as a
  // pointer in the LPARAM. A monitor whose DPI cannot be read is skipped, and returning TRUE keeps
  // the enumeration going.
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM largest) -> BOOL {
        UINT x = 0, y = 0;
        if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) && x) {
          int& side = *reinterpret_cast<int*>(largest);
          side = std::max(side, windows::icon_sides_for_dpi(x).small);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&side));
  return static_cast<std::uint32_t>(side);
}
std::uint32_t tray_icon_side() { return menu_icon_side(); }

}  // namespace lumo::platform
