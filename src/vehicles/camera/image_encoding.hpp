#pragma once
// Encoding camera frames in the image format a camera sensor was given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/records/definitions.hpp"
#include "platform/render/image.hpp"

namespace camera {

// Every camera format is written: PNG, JPEG, WebP (lossless), TIFF, BMP, TGA, PNM (binary PPM),
// GIF (256 colours), DDS (uncompressed BGRA), ICO (one PNG entry), Radiance HDR and OpenEXR
// (linear light), AVIF (lossless), QOI and PCX (24-bit, RLE).
//
// Why a frame of `width` x `height` can never be written in `format` (ICO holds at most
// 256 x 256), checked when a camera is defined so that no request waits for ever.
std::optional<std::string> frame_size_error(records::ImageFormat format, std::uint32_t width,
                                            std::uint32_t height);

// The MIME type a frame of `format` is delivered as.
std::string_view mime_type(records::ImageFormat format);

// Encodes an RGBA8 frame (rows top first). JPEG, PNM, GIF, HDR and PCX drop the alpha channel.
std::expected<std::vector<std::uint8_t>, std::string> encode_frame(const render::Image& image,
                                                                   records::ImageFormat format);

}  // namespace camera
