#include "platform/render/image.hpp"

#include <fmt/format.h>

namespace render {

std::uint32_t bytes_per_pixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::Rgba8:
      return 4;
    case PixelFormat::Depth32F:
      return 4;
  }
  return 4;
}

std::expected<void, std::string> check_image_size(std::int64_t width, std::int64_t height,
                                                  std::string_view what) {
  if (width <= 0 || height <= 0)
    return std::unexpected(fmt::format("{} size {}x{} is empty", what, width, height));
  if (width > kMaxImageSize || height > kMaxImageSize)
    return std::unexpected(fmt::format("{} size {}x{} exceeds the limit of {} in either dimension",
                                       what, width, height, kMaxImageSize));
  return {};
}

std::expected<Image, std::string> make_image(std::uint32_t width, std::uint32_t height,
                                             std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                             std::uint8_t a) {
  if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
  Image image{width, height, PixelFormat::Rgba8, {}};
  image.pixels.resize(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

}  // namespace render
