#include "platform/render/image_io.hpp"

#include <png.h>
#include <stb_image.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>

// jpeglib.h needs size_t and FILE declared first.
#include <fmt/format.h>
#include <jpeglib.h>

namespace render {

namespace {

bool is_png(std::span<const std::uint8_t> b) {
  static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

bool is_jpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes,
                                             std::string_view name) {
  png_image png;
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return std::unexpected(fmt::format("cannot read PNG image `{}`: {}", name, png.message));
  if (auto ok = check_image_size(png.width, png.height, fmt::format("image `{}`", name)); !ok) {
    png_image_free(&png);
    return std::unexpected(ok.error());
  }
  png.format = PNG_FORMAT_RGBA;
  Image image{png.width, png.height, PixelFormat::Rgba8, {}};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(fmt::format("cannot decode PNG image `{}`: {}", name, message));
  }
  return image;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}  // warnings are not worth a log line per image

jpeg_error_mgr* use_errors(JpegErrors& errors) {
  jpeg_error_mgr* manager = jpeg_std_error(&errors.manager);
  manager->error_exit = on_jpeg_error;
  manager->output_message = on_jpeg_message;
  return manager;
}

// Only plain data lives in this frame, so the long jump of libjpeg's errors skips no destructor;
// the pixels belong to the caller.
// With `header_only`, stops after the size.
bool decode_jpeg_into(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out,
                      std::uint32_t& width, std::uint32_t& height, bool& too_large, char* message,
                      bool header_only = false) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = use_errors(errors);
  if (setjmp(errors.jump)) {
    std::memcpy(message, errors.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  width = info.image_width;
  height = info.image_height;
  if (header_only) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  if (!check_image_size(width, height)) {
    too_large = true;
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out.resize(std::size_t(width) * height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.data() + std::size_t(info.output_scanline) * width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> bytes,
                                              std::string_view name) {
  Image image;
  bool too_large = false;
  char message[JMSG_LENGTH_MAX] = {};
  if (!decode_jpeg_into(bytes.data(), bytes.size(), image.pixels, image.width, image.height,
                        too_large, message)) {
    if (too_large)
      return std::unexpected(
          check_image_size(image.width, image.height, fmt::format("image `{}`", name)).error());
    return std::unexpected(fmt::format("cannot decode JPEG image `{}`: {}", name, message));
  }
  return image;
}

std::expected<Image, std::string> decode_stb(std::span<const std::uint8_t> bytes,
                                             std::string_view name) {
  if (bytes.size() > std::size_t(INT32_MAX))
    return std::unexpected(fmt::format("image `{}` is too large", name));
  int w = 0, h = 0, channels = 0;
  auto size = int(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), size, &w, &h, &channels))
    return std::unexpected(
        fmt::format("cannot read image `{}`: {}", name,
                    stbi_failure_reason() ? stbi_failure_reason() : "unknown format"));
  if (auto ok = check_image_size(w, h, fmt::format("image `{}`", name)); !ok)
    return std::unexpected(ok.error());
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), size, &w, &h, &channels, 4);
  if (!pixels)
    return std::unexpected(fmt::format("cannot decode image `{}`: {}", name,
                                       stbi_failure_reason() ? stbi_failure_reason() : "error"));
  Image image{std::uint32_t(w), std::uint32_t(h), PixelFormat::Rgba8, {}};
  image.pixels.assign(pixels, pixels + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(pixels);
  return image;
}

bool encode_jpeg_into(const Image& image, int quality, unsigned char** out, unsigned long* size,
                      char* message) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = use_errors(errors);
  if (setjmp(errors.jump)) {
    std::memcpy(message, errors.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto row = const_cast<JSAMPROW>(image.pixels.data() +
                                    std::size_t(info.next_scanline) * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// Camera frames are encoded on the way to a waiting client: the fastest deflate level with one
// fixed row filter instead of the adaptive choice keeps PNG a small fraction of a frame's time,
// and each image is compressed once, into a buffer that grows as needed.
void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bytes->insert(bytes->end(), data, data + size);
}
void png_no_flush(png_structp) {}

// The libpng calls sit in a function with no C++ object of its own alive across setjmp, so a
// longjmp out of libpng skips no destructor and clobbers no local. Null on success.
const char* write_png(const Image& image, png_bytep* rows, std::vector<std::uint8_t>* bytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return "cannot start a PNG image";
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return "cannot write a PNG image";
  }
  png_set_write_fn(png, bytes, png_append, png_no_flush);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return nullptr;
}

std::expected<void, std::string> check_encodable(const Image& image) {
  if (image.format != PixelFormat::Rgba8)
    return std::unexpected(std::string("only RGBA8 images can be encoded"));
  if (auto ok = check_image_size(image.width, image.height); !ok) return ok;
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return std::unexpected(fmt::format("image data has {} bytes for {}x{} RGBA pixels",
                                       image.pixels.size(), image.width, image.height));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image) {
  if (auto ok = check_encodable(image); !ok) return std::unexpected(ok.error());
  std::vector<std::uint8_t> out;
  out.reserve(image.pixels.size() / 4);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t(y) * image.width * 4);
  if (const char* error = write_png(image, rows.data(), &out))
    return std::unexpected(std::string(error));
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& image, int quality) {
  if (auto ok = check_encodable(image); !ok) return std::unexpected(ok.error());
  if (quality < 1 || quality > 100)
    return std::unexpected(fmt::format("JPEG quality {} is outside 1 to 100", quality));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  bool ok = encode_jpeg_into(image, quality, &buffer, &size, message);
  std::vector<std::uint8_t> out;
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return std::unexpected(fmt::format("cannot encode JPEG: {}", message));
  return out;
}

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                               std::string_view name) {
  if (bytes.empty()) return std::unexpected(fmt::format("image `{}` is empty", name));
  if (is_png(bytes)) return decode_png(bytes, name);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, name);
  return decode_stb(bytes, name);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_dimensions(
    std::span<const std::uint8_t> bytes, std::string_view name) {
  if (is_png(bytes)) {
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
      return std::unexpected(fmt::format("cannot read PNG image `{}`: {}", name, png.message));
    std::pair<std::uint32_t, std::uint32_t> size{png.width, png.height};
    png_image_free(&png);
    return size;
  }
  if (is_jpeg(bytes)) {
    std::vector<std::uint8_t> none;
    std::uint32_t w = 0, h = 0;
    bool too_large = false;
    char message[JMSG_LENGTH_MAX] = {};
    if (!decode_jpeg_into(bytes.data(), bytes.size(), none, w, h, too_large, message, true))
      return std::unexpected(fmt::format("cannot decode JPEG image `{}`: {}", name, message));
    return std::pair{w, h};
  }
  if (bytes.size() > std::size_t(INT32_MAX))
    return std::unexpected(fmt::format("image `{}` is too large", name));
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &channels))
    return std::unexpected(
        fmt::format("cannot read image `{}`: {}", name,
                    stbi_failure_reason() ? stbi_failure_reason() : "unknown format"));
  return std::pair{std::uint32_t(std::max(w, 0)), std::uint32_t(std::max(h, 0))};
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot read `{}`: {}", path.string(), ec.message()));
  if (size > max_bytes)
    return std::unexpected(fmt::format("`{}` is larger than {} bytes", path.string(), max_bytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open `{}`", path.string()));
  std::vector<std::uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  if (std::uintmax_t(in.gcount()) != size)
    return std::unexpected(fmt::format("cannot read all of `{}`", path.string()));
  return bytes;
}

std::expected<Image, std::string> load_image_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_image(*bytes, path.filename().string());
}

}  // namespace render
