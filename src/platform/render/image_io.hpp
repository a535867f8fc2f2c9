#pragma once
// Decoding image files into RGBA8 images: PNG through libpng, JPEG through libjpeg, the other
// formats stb_image reads (BMP, TGA, GIF, PSD, PNM) through stb. Sizes are checked against
// kMaxImageSize from the file's header, before the pixels are allocated.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/render/image.hpp"

namespace render {

// `name` only labels errors.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                               std::string_view name);
std::expected<Image, std::string> load_image_file(const std::filesystem::path& path);

// Width and height from the file's header, without decoding its pixels.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> image_dimensions(
    std::span<const std::uint8_t> bytes, std::string_view name);

// Encodes an RGBA8 image as PNG (the one PNG writer: camera frames, icons, screenshots), or as
// JPEG at `quality` (1 to 100; alpha is dropped).
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const Image& image);
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Image& image,
                                                                  int quality = 90);

// Reads a whole file, refusing files larger than `max_bytes`.
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(
    const std::filesystem::path& path, std::uintmax_t max_bytes = std::uintmax_t(1) << 31);

}  // namespace render
