#include "depth_camera/depth_camera.hpp"

namespace depth_camera {

render::Material depth_camera_material() {
  render::CustomMaterial m;
  m.fragment_shader = kDepthShaderPath;
  return m;
}

render::MeshInstance depth_copy(const render::MeshInstance& source, render::MaterialHandle depth) {
  render::MeshInstance copy = source;
  copy.material = depth;
  copy.layers = kDepthLayers;
  copy.casts_shadows = false;
  return copy;
}

double decode_depth(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (double(r) * 65536.0 + double(g) * 256.0 + double(b)) / 1000.0;
}

}  // namespace depth_camera
