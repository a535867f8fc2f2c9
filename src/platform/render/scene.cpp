#include "platform/render/scene.hpp"

#include <cmath>

namespace render {

float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c) {
  if (c <= 0.0f) return 0.0f;
  if (c >= 1.0f) return 1.0f;
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

Color Color::srgb(float r, float g, float b, float a) {
  return {srgb_to_linear(r), srgb_to_linear(g), srgb_to_linear(b), a};
}

float view_depth(float d, const Projection& projection) {
  float ndc = d * 2 - 1;
  if (auto* p = std::get_if<Perspective>(&projection))
    return 2 * p->near * p->far / (p->far + p->near - ndc * (p->far - p->near));
  const auto& o = std::get<Orthographic>(projection);
  return o.near + (ndc + 1) / 2 * (o.far - o.near);
}

Mat4 Camera::projection_matrix(float aspect) const {
  if (auto* p = std::get_if<Perspective>(&projection))
    return Mat4::perspective(p->fov_y, aspect, p->near, p->far);
  const auto& o = std::get<Orthographic>(projection);
  float half_h = o.height / 2, half_w = half_h * aspect;
  return Mat4::orthographic(-half_w, half_w, -half_h, half_h, o.near, o.far);
}

}  // namespace render
