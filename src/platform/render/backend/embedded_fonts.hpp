#pragma once
// The DejaVu fonts built into the program from the system's font package. Back-end file.

#include <cstddef>
#include <span>
#include <string_view>

namespace render::backend {

// The bytes of the named DejaVu file ("DejaVuSans.ttf", ...); empty when it was not built in.
std::span<const unsigned char> embedded_font(std::string_view file);

}  // namespace render::backend
