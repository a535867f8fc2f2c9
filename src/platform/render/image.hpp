#pragma once
// CPU-side images: decoded textures, read-back camera frames, depth frames.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace render {

// Sizes from outside are refused above this in either dimension, before anything is allocated.
inline constexpr std::uint32_t kMaxImageSize = 8192;

enum class PixelFormat {
  Rgba8,    // 4 bytes per pixel, colour in sRGB
  Depth32F  // one 32-bit float per pixel, window depth in [0, 1]
};

std::uint32_t bytes_per_pixel(PixelFormat format);

// Rows tightly packed, top row first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Rgba8;
  std::vector<std::uint8_t> pixels;
};

// Refuses zero sizes and sizes above kMaxImageSize; `what` names the thing in the message.
std::expected<void, std::string> check_image_size(std::int64_t width, std::int64_t height,
                                                  std::string_view what = "image");

// An image of the given size filled with one RGBA colour (bytes).
std::expected<Image, std::string> make_image(std::uint32_t width, std::uint32_t height,
                                             std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                             std::uint8_t a = 255);

}  // namespace render
