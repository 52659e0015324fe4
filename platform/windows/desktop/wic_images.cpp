// Image decoding with the Windows Imaging Component. Sizes are judged from the
// headers before WIC is asked for pixels (some decoders allocate the whole
// picture as soon as they open it).
#include <windows.h>
#include <wincodec.h>

#include <cstring>

#include "platform/desktop/images.hpp"

namespace lumo::platform {
namespace {

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

std::string hresult_text(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

struct ComApartment {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~ComApartment() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("no image data");
  if (bytes.size() > kMaxEncodedImageBytes) return fail("the image data is too large");
  const ImageFormat format = sniff_image_format(bytes);
  if (format == ImageFormat::Unknown) return fail("not an image this shell reads (PNG, ICO or JPEG)");
  if (format == ImageFormat::Png) {
    const auto dims = png_header_size(bytes);
    if (!dims) return fail("the image could not be decoded: no PNG header");
    if (auto ok = check_image_size(dims->first, dims->second); !ok) return fail(ok.error());
  }
  if (format == ImageFormat::Ico) {
    auto entries = ico_entries(bytes);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries)
      if (auto ok = check_image_size(e.width, e.height); !ok) return fail(ok.error());
  }

  ComApartment apartment;  // a thread already in another apartment keeps it
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return fail("the image decoder is not available (" + hresult_text(hr) + ")");
  Com<IWICStream> stream;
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
  if (auto ok = check_image_size(w, h); !ok) return fail(ok.error());
  Com<IWICFormatConverter> converter;
  if (FAILED(hr = factory->CreateFormatConverter(converter.out())) ||
      FAILED(hr = converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                        WICBitmapPaletteTypeCustom)))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  Image image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  if (FAILED(hr = converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(image.rgba.size()), image.rgba.data())))
    return fail("the image could not be decoded (" + hresult_text(hr) + ")");
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

}  // namespace lumo::platform
