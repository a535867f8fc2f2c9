#pragma once
// Encoding camera frames in the image format a camera sensor was given.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/definitions.hpp"
#include "render/image.hpp"

namespace camera {

// Formats frames can be encoded in: PNG, JPEG, WebP (lossless), TIFF, BMP, TGA and PNM (binary
// PPM). Others are refused when a camera is defined, so that no request waits for a frame that
// can never be encoded.
bool can_encode(api::ImageFormat format);

// The MIME type a frame of `format` is delivered as.
std::string_view mime_type(api::ImageFormat format);

// Encodes an RGBA8 frame (rows top first). JPEG and PNM drop the alpha channel.
std::expected<std::vector<std::uint8_t>, std::string> encode_frame(const render::Image& image,
                                                                   api::ImageFormat format);

}  // namespace camera
