#include "camera/image_encoding.hpp"

#include <fmt/format.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>

#include "render/image_io.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace camera {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Encoded = std::expected<Bytes, std::string>;

// A TIFF written into memory through libtiff's client procedures.
struct TiffSink {
  Bytes bytes;
  std::size_t pos = 0;
};
tsize_t tiff_read(thandle_t, tdata_t, tsize_t) { return 0; }
tsize_t tiff_write(thandle_t h, tdata_t data, tsize_t n) {
  auto* s = static_cast<TiffSink*>(h);
  if (s->pos + std::size_t(n) > s->bytes.size()) s->bytes.resize(s->pos + std::size_t(n));
  std::memcpy(s->bytes.data() + s->pos, data, std::size_t(n));
  s->pos += std::size_t(n);
  return n;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSink*>(h);
  std::size_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  s->pos = base + std::size_t(off);
  if (s->pos > s->bytes.size()) s->bytes.resize(s->pos);
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSink*>(h)->bytes.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

Encoded encode_tiff(const render::Image& image) {
  TiffSink sink;
  TIFF* tif = TIFFClientOpen("frame.tiff", "w", &sink, tiff_read, tiff_write, tiff_seek, tiff_close,
                             tiff_size, tiff_map, tiff_unmap);
  if (!tif) return std::unexpected("cannot start a TIFF image");
  const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
  const std::size_t row = std::size_t(image.width) * 4;
  bool ok = true;
  for (std::uint32_t y = 0; y < image.height && ok; ++y)
    ok =
        TIFFWriteScanline(tif, const_cast<std::uint8_t*>(image.pixels.data() + y * row), y, 0) == 1;
  TIFFClose(tif);
  if (!ok) return std::unexpected("cannot write a TIFF image");
  return std::move(sink.bytes);
}

Encoded encode_webp(const render::Image& image) {
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(image.pixels.data(), int(image.width),
                                               int(image.height), int(image.width * 4), &out);
  if (n == 0) return std::unexpected("cannot write a WebP image");
  Bytes bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

void append(void* context, void* data, int size) {
  auto* bytes = static_cast<Bytes*>(context);
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes->insert(bytes->end(), p, p + size);
}

Encoded encode_stb(const render::Image& image, api::ImageFormat format) {
  Bytes bytes;
  const int w = int(image.width), h = int(image.height);
  const int ok = format == api::ImageFormat::Bmp
                     ? stbi_write_bmp_to_func(append, &bytes, w, h, 4, image.pixels.data())
                     : stbi_write_tga_to_func(append, &bytes, w, h, 4, image.pixels.data());
  if (!ok) return std::unexpected("cannot write the image");
  return bytes;
}

Encoded encode_ppm(const render::Image& image) {
  const auto header = fmt::format("P6\n{} {}\n255\n", image.width, image.height);
  Bytes bytes(header.begin(), header.end());
  bytes.reserve(header.size() + std::size_t(image.width) * image.height * 3);
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    bytes.insert(bytes.end(), image.pixels.begin() + std::ptrdiff_t(i),
                 image.pixels.begin() + std::ptrdiff_t(i + 3));
  return bytes;
}

}  // namespace

bool can_encode(api::ImageFormat format) {
  using F = api::ImageFormat;
  switch (format) {
    case F::Png:
    case F::Jpeg:
    case F::WebP:
    case F::Tiff:
    case F::Bmp:
    case F::Tga:
    case F::Pnm:
      return true;
    default:
      return false;
  }
}

std::string_view mime_type(api::ImageFormat format) {
  using F = api::ImageFormat;
  switch (format) {
    case F::Png:
      return "image/png";
    case F::Jpeg:
      return "image/jpeg";
    case F::Gif:
      return "image/gif";
    case F::WebP:
      return "image/webp";
    case F::Pnm:
      return "image/x-portable-anymap";
    case F::Tiff:
      return "image/tiff";
    case F::Tga:
      return "image/x-tga";
    case F::Dds:
      return "image/vnd-ms.dds";
    case F::Bmp:
      return "image/bmp";
    case F::Ico:
      return "image/x-icon";
    case F::Hdr:
      return "image/vnd.radiance";
    case F::OpenExr:
      return "image/x-exr";
    case F::Avif:
      return "image/avif";
    case F::Qoi:
      return "image/x-qoi";
    case F::Pcx:
      return "image/x-pcx";
  }
  return "application/octet-stream";
}

std::expected<std::vector<std::uint8_t>, std::string> encode_frame(const render::Image& image,
                                                                   api::ImageFormat format) {
  if (image.format != render::PixelFormat::Rgba8 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4 || image.width == 0 ||
      image.height == 0)
    return std::unexpected("camera frame is not an RGBA image");
  using F = api::ImageFormat;
  switch (format) {
    case F::Png:
      return render::encode_png(image);
    case F::Jpeg:
      return render::encode_jpeg(image);
    case F::WebP:
      return encode_webp(image);
    case F::Tiff:
      return encode_tiff(image);
    case F::Bmp:
    case F::Tga:
      return encode_stb(image, format);
    case F::Pnm:
      return encode_ppm(image);
    default:
      break;
  }
  return std::unexpected(fmt::format("invalid image format: {}", mime_type(format)));
}

}  // namespace camera
