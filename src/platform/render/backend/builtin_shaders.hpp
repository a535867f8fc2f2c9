#pragma once
// The built-in GLSL files of assets/shaders/builtin, compiled into the library.

#include <string_view>
#include <vector>

namespace render::backend {

struct BuiltinShader {
  const char* path;  // asset path, e.g. "shaders/builtin/standard_vertex.glsl"
  const char* text;
};

const std::vector<BuiltinShader>& builtin_shaders();
// The text of one built-in shader by file name ("standard_vertex.glsl"); stops the program when
// it is missing, since the build embeds them all.
std::string_view builtin_shader(std::string_view name);

}  // namespace render::backend
