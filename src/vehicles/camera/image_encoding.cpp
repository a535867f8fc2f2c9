#include "vehicles/camera/image_encoding.hpp"

#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <avif/avif.h>
#include <fmt/format.h>
#include <gif_lib.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "platform/render/image_io.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace camera {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Encoded = std::expected<Bytes, std::string>;

// Little-endian fields of the container formats written here.
void put16(Bytes& out, std::uint32_t v) {
  out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}
void put32(Bytes& out, std::uint32_t v) {
  out.insert(out.end(),
             {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}
void put32_be(Bytes& out, std::uint32_t v) {
  out.insert(out.end(),
             {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

// An uncompressed RGBA TIFF: the header and its one directory, then the pixels in one strip,
// copied once into a buffer of the final size (the frame is the bulk of the file, so any copy
// more shows in a frame's delivery time).
Encoded encode_tiff(const render::Image& image) {
  enum : std::uint16_t { kShort = 3, kLong = 4 };
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  constexpr std::uint32_t kEntries = 12;
  constexpr std::uint32_t kDirectory = 8;                              // after the header
  constexpr std::uint32_t kBits = kDirectory + 2 + kEntries * 12 + 4;  // four 16-bit values
  constexpr std::uint32_t kPixels = kBits + 8;
  const std::uint64_t data = std::uint64_t(image.width) * image.height * 4;
  if (image.pixels.size() < data) return std::unexpected("cannot write a TIFF image");
  if (kPixels + data > 0xffffffffu) return std::unexpected("frame too large for a TIFF image");
  const Entry entries[kEntries] = {
      {256, kLong, 1, image.width},          // width
      {257, kLong, 1, image.height},         // height
      {258, kShort, 4, kBits},               // 8 bits per sample, listed at kBits
      {259, kShort, 1, 1},                   // no compression
      {262, kShort, 1, 2},                   // RGB
      {273, kLong, 1, kPixels},              // the strip's offset
      {274, kShort, 1, 1},                   // top row first
      {277, kShort, 1, 4},                   // samples per pixel
      {278, kLong, 1, image.height},         // rows per strip
      {279, kLong, 1, std::uint32_t(data)},  // the strip's size
      {284, kShort, 1, 1},                   // interleaved samples
      {338, kShort, 1, 2},                   // the fourth sample is unassociated alpha
  };
  Bytes out;
  out.reserve(kPixels + data);
  out.insert(out.end(), {'I', 'I'});
  put16(out, 42);
  put32(out, kDirectory);
  put16(out, kEntries);
  for (const Entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    // A single short sits in the first two bytes of the value field.
    put32(out, e.type == kShort && e.count == 1 ? e.value & 0xffff : e.value);
  }
  put32(out, 0);  // no next directory
  for (int i = 0; i < 4; ++i) put16(out, 8);
  out.insert(out.end(), image.pixels.begin(), image.pixels.begin() + std::ptrdiff_t(data));
  return out;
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

Encoded encode_stb(const render::Image& image, records::ImageFormat format) {
  Bytes bytes;
  const int w = int(image.width), h = int(image.height);
  const int ok = format == records::ImageFormat::Bmp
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

// Frames are sRGB; HDR and EXR hold linear light, so a viewer shows the same picture.
const std::array<float, 256>& srgb_to_linear() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const float c = float(i) / 255.0f;
      t[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

// GIF through giflib. Frames of at most 256 colours keep them exactly; others map onto a
// 6 x 7 x 6 colour cube.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
  auto* bytes = static_cast<Bytes*>(gif->UserData);
  bytes->insert(bytes->end(), data, data + n);
  return n;
}

const char* gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "unknown error";
}

Encoded encode_gif(const render::Image& image) {
  const std::size_t count = std::size_t(image.width) * image.height;
  std::vector<GifColorType> colours;
  std::vector<GifByteType> indices(count);
  std::unordered_map<std::uint32_t, std::uint8_t> exact;
  bool fits = true;
  for (std::size_t i = 0; i < count && fits; ++i) {
    const std::uint8_t* p = &image.pixels[i * 4];
    const std::uint32_t key = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    auto [it, added] = exact.try_emplace(key, std::uint8_t(colours.size()));
    if (added) {
      if (colours.size() == 256) {
        fits = false;
        break;
      }
      colours.push_back({p[0], p[1], p[2]});
    }
    indices[i] = it->second;
  }
  if (!fits) {
    colours.clear();
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 7; ++g)
        for (int b = 0; b < 6; ++b)
          colours.push_back(
              {GifByteType(r * 255 / 5), GifByteType(g * 255 / 6), GifByteType(b * 255 / 5)});
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = &image.pixels[i * 4];
      const int r = (p[0] * 5 + 127) / 255, g = (p[1] * 6 + 127) / 255, b = (p[2] * 5 + 127) / 255;
      indices[i] = GifByteType((r * 7 + g) * 6 + b);
    }
  }
  int size = 2;
  while (size < int(colours.size())) size *= 2;
  colours.resize(std::size_t(size), GifColorType{0, 0, 0});

  Bytes bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, gif_write, &error);
  if (!gif) return std::unexpected(fmt::format("cannot start a GIF image: {}", gif_error(error)));
  ColorMapObject* map = GifMakeMapObject(size, colours.data());
  bool ok = map && EGifPutScreenDesc(gif, int(image.width), int(image.height), 8, 0, map) == GIF_OK;
  ok = ok &&
       EGifPutImageDesc(gif, 0, 0, int(image.width), int(image.height), false, nullptr) == GIF_OK;
  for (std::uint32_t y = 0; y < image.height && ok; ++y)
    ok =
        EGifPutLine(gif, indices.data() + std::size_t(y) * image.width, int(image.width)) == GIF_OK;
  if (!ok) error = gif->Error;
  if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
  GifFreeMapObject(map);
  if (!ok) return std::unexpected(fmt::format("cannot write a GIF image: {}", gif_error(error)));
  return bytes;
}

// DDS without compression: 32-bit BGRA with alpha, one level.
Encoded encode_dds(const render::Image& image) {
  Bytes out{'D', 'D', 'S', ' '};
  put32(out, 124);                             // header size
  put32(out, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000);  // caps, height, width, pitch, pixel format
  put32(out, image.height);
  put32(out, image.width);
  put32(out, image.width * 4);                 // pitch
  put32(out, 0);                               // depth
  put32(out, 0);                               // mipmap count
  for (int i = 0; i < 11; ++i) put32(out, 0);  // reserved
  put32(out, 32);                              // pixel format size
  put32(out, 0x40 | 0x1);                      // RGB with alpha
  put32(out, 0);                               // no four-character code
  put32(out, 32);
  put32(out, 0x00ff0000);
  put32(out, 0x0000ff00);
  put32(out, 0x000000ff);
  put32(out, 0xff000000);
  put32(out, 0x1000);                         // a texture
  for (int i = 0; i < 4; ++i) put32(out, 0);  // caps 2 to 4, reserved
  out.reserve(out.size() + image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    out.insert(out.end(),
               {image.pixels[i + 2], image.pixels[i + 1], image.pixels[i], image.pixels[i + 3]});
  return out;
}

// ICO with one entry that holds a PNG, as icons of this size are written today.
Encoded encode_ico(const render::Image& image) {
  if (auto bad = frame_size_error(records::ImageFormat::Ico, image.width, image.height))
    return std::unexpected(*bad);
  auto png = render::encode_png(image);
  if (!png) return std::unexpected(png.error());
  Bytes out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, 1);  // one image
  out.push_back(std::uint8_t(image.width == 256 ? 0 : image.width));
  out.push_back(std::uint8_t(image.height == 256 ? 0 : image.height));
  out.push_back(0);  // no palette
  out.push_back(0);
  put16(out, 1);   // planes
  put16(out, 32);  // bits per pixel
  put32(out, std::uint32_t(png->size()));
  put32(out, 22);  // the PNG follows this directory
  out.insert(out.end(), png->begin(), png->end());
  return out;
}

Encoded encode_hdr(const render::Image& image) {
  const auto& linear = srgb_to_linear();
  std::vector<float> rgb;
  rgb.reserve(std::size_t(image.width) * image.height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    rgb.insert(rgb.end(),
               {linear[image.pixels[i]], linear[image.pixels[i + 1]], linear[image.pixels[i + 2]]});
  Bytes bytes;
  if (!stbi_write_hdr_to_func(append, &bytes, int(image.width), int(image.height), 3, rgb.data()))
    return std::unexpected("cannot write a Radiance HDR image");
  return bytes;
}

// OpenEXR writes through a stream; this one grows a buffer.
class ExrSink : public Imf::OStream {
 public:
  ExrSink() : Imf::OStream("frame.exr") {}
  void write(const char c[], int n) override {
    if (pos_ + std::size_t(n) > bytes.size()) bytes.resize(pos_ + std::size_t(n));
    std::memcpy(bytes.data() + pos_, c, std::size_t(n));
    pos_ += std::size_t(n);
  }
  std::uint64_t tellp() override { return pos_; }
  void seekp(std::uint64_t pos) override { pos_ = std::size_t(pos); }
  Bytes bytes;

 private:
  std::size_t pos_ = 0;
};

Encoded encode_exr(const render::Image& image) {
  const auto& linear = srgb_to_linear();
  std::vector<Imf::Rgba> pixels(std::size_t(image.width) * image.height);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint8_t* p = &image.pixels[i * 4];
    pixels[i] = Imf::Rgba(linear[p[0]], linear[p[1]], linear[p[2]], float(p[3]) / 255.0f);
  }
  try {
    ExrSink sink;
    {
      Imf::Header header(int(image.width), int(image.height));
      header.compression() = Imf::ZIP_COMPRESSION;
      Imf::RgbaOutputFile file(sink, header, Imf::WRITE_RGBA);
      file.setFrameBuffer(pixels.data(), 1, image.width);
      file.writePixels(int(image.height));
    }
    return std::move(sink.bytes);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("cannot write an OpenEXR image: {}", e.what()));
  }
}

// AVIF without loss: identity matrix, 4:4:4, the fastest encoder setting.
Encoded encode_avif(const render::Image& image) {
  avifImage* avif = avifImageCreate(image.width, image.height, 8, AVIF_PIXEL_FORMAT_YUV444);
  if (!avif) return std::unexpected("cannot start an AVIF image");
  avif->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_IDENTITY;
  avif->yuvRange = AVIF_RANGE_FULL;
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, avif);
  rgb.format = AVIF_RGB_FORMAT_RGBA;
  rgb.depth = 8;
  rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());
  rgb.rowBytes = image.width * 4;
  avifResult result = avifImageRGBToYUV(avif, &rgb);
  avifRWData output = AVIF_DATA_EMPTY;
  if (result == AVIF_RESULT_OK) {
    avifEncoder* encoder = avifEncoderCreate();
    if (!encoder) {
      avifImageDestroy(avif);
      return std::unexpected("cannot start an AVIF encoder");
    }
    encoder->speed = AVIF_SPEED_FASTEST;
    encoder->minQuantizer = encoder->maxQuantizer = AVIF_QUANTIZER_LOSSLESS;
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = AVIF_QUANTIZER_LOSSLESS;
    encoder->maxThreads = 1;
    result = avifEncoderWrite(encoder, avif, &output);
    avifEncoderDestroy(encoder);
  }
  avifImageDestroy(avif);
  if (result != AVIF_RESULT_OK) {
    avifRWDataFree(&output);
    return std::unexpected(
        fmt::format("cannot write an AVIF image: {}", avifResultToString(result)));
  }
  Bytes bytes(output.data, output.data + output.size);
  avifRWDataFree(&output);
  return bytes;
}

// QOI, RGBA with sRGB colour.
Encoded encode_qoi(const render::Image& image) {
  Bytes out{'q', 'o', 'i', 'f'};
  put32_be(out, image.width);
  put32_be(out, image.height);
  out.push_back(4);
  out.push_back(0);
  std::array<std::array<std::uint8_t, 4>, 64> seen{};
  std::array<std::uint8_t, 4> prev{0, 0, 0, 255};
  int run = 0;
  const std::size_t count = std::size_t(image.width) * image.height;
  for (std::size_t i = 0; i < count; ++i) {
    const std::array<std::uint8_t, 4> px{image.pixels[i * 4], image.pixels[i * 4 + 1],
                                         image.pixels[i * 4 + 2], image.pixels[i * 4 + 3]};
    if (px == prev) {
      if (++run == 62 || i + 1 == count) {
        out.push_back(std::uint8_t(0xc0 | (run - 1)));
        run = 0;
      }
      continue;
    }
    if (run > 0) {
      out.push_back(std::uint8_t(0xc0 | (run - 1)));
      run = 0;
    }
    const int slot = (px[0] * 3 + px[1] * 5 + px[2] * 7 + px[3] * 11) % 64;
    if (seen[std::size_t(slot)] == px) {
      out.push_back(std::uint8_t(slot));
    } else {
      seen[std::size_t(slot)] = px;
      if (px[3] == prev[3]) {
        const int dr = std::int8_t(px[0] - prev[0]), dg = std::int8_t(px[1] - prev[1]),
                  db = std::int8_t(px[2] - prev[2]);
        const int dr_dg = dr - dg, db_dg = db - dg;
        if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
          out.push_back(std::uint8_t(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
        } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 &&
                   db_dg <= 7) {
          out.push_back(std::uint8_t(0x80 | (dg + 32)));
          out.push_back(std::uint8_t((dr_dg + 8) << 4 | (db_dg + 8)));
        } else {
          out.insert(out.end(), {0xfe, px[0], px[1], px[2]});
        }
      } else {
        out.insert(out.end(), {0xff, px[0], px[1], px[2], px[3]});
      }
    }
    prev = px;
  }
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  return out;
}

// PCX version 5: three 8-bit planes per line, run-length coded plane by plane.
Encoded encode_pcx(const render::Image& image) {
  if (image.width > 65535 || image.height > 65535)
    return std::unexpected("a PCX image is at most 65535 pixels on a side");
  const std::uint32_t line = (image.width + 1) & ~1u;  // even bytes per plane line
  Bytes out{0x0a, 5, 1, 8};
  put16(out, 0);
  put16(out, 0);
  put16(out, image.width - 1);
  put16(out, image.height - 1);
  put16(out, 72);
  put16(out, 72);
  out.resize(out.size() + 48, 0);  // 16-colour palette, unused
  out.push_back(0);
  out.push_back(3);  // planes
  put16(out, line);
  put16(out, 1);  // colour
  put16(out, 0);
  put16(out, 0);
  out.resize(128, 0);
  std::vector<std::uint8_t> plane(line, 0);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (int c = 0; c < 3; ++c) {
      const std::uint8_t* row = image.pixels.data() + std::size_t(y) * image.width * 4;
      for (std::uint32_t x = 0; x < image.width; ++x) plane[x] = row[x * 4 + std::size_t(c)];
      for (std::uint32_t x = 0; x < line;) {
        std::uint32_t n = 1;
        while (x + n < line && n < 63 && plane[x + n] == plane[x]) ++n;
        if (n > 1 || plane[x] >= 0xc0) out.push_back(std::uint8_t(0xc0 | n));
        out.push_back(plane[x]);
        x += n;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> frame_size_error(records::ImageFormat format, std::uint32_t width,
                                            std::uint32_t height) {
  if (format == records::ImageFormat::Ico && (width > 256 || height > 256))
    return fmt::format(
        "camera size {}x{} is too large for image/x-icon: each side must be at "
        "most 256 pixels",
        width, height);
  return std::nullopt;
}

std::string_view mime_type(records::ImageFormat format) {
  using F = records::ImageFormat;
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
      return "image/x-targa";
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
      return "image/vnd.zbrush.pcx";
  }
  return "application/octet-stream";
}

std::expected<std::vector<std::uint8_t>, std::string> encode_frame(const render::Image& image,
                                                                   records::ImageFormat format) {
  if (image.format != render::PixelFormat::Rgba8 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4 || image.width == 0 ||
      image.height == 0)
    return std::unexpected("camera frame is not an RGBA image");
  using F = records::ImageFormat;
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
    case F::Gif:
      return encode_gif(image);
    case F::Dds:
      return encode_dds(image);
    case F::Ico:
      return encode_ico(image);
    case F::Hdr:
      return encode_hdr(image);
    case F::OpenExr:
      return encode_exr(image);
    case F::Avif:
      return encode_avif(image);
    case F::Qoi:
      return encode_qoi(image);
    case F::Pcx:
      return encode_pcx(image);
  }
  return std::unexpected(fmt::format("invalid image format: {}", mime_type(format)));
}

}  // namespace camera
