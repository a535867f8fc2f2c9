// The renderer's shadow pass: the sun's depth map, fitted to the view that draws. Back-end file.

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/render/backend/gl_renderer_impl.hpp"

namespace render {

namespace backend {

Mat4 fitted_shadow_projection(const DirectionalLight& sun, const Camera& camera, float aspect) {
  Vec3 dir = normalize(sun.direction);
  if (length(dir) == 0) dir = {0, -1, 0};
  const float reach = 2 * sun.shadow_extent;
  // The corners of that part of the view, in the camera's frame.
  std::array<Vec3, 8> corners;
  if (auto* p = std::get_if<Perspective>(&camera.projection)) {
    const float near = std::min(p->near, reach), far = std::min(p->far, reach);
    const float tan_h = std::tan(p->fov_y / 2);
    for (int i = 0; i < 8; ++i) {
      const float d = i < 4 ? near : far;
      corners[std::size_t(i)] = {(i & 1 ? 1.0f : -1.0f) * d * tan_h * aspect,
                                 (i & 2 ? 1.0f : -1.0f) * d * tan_h, -d};
    }
  } else {
    const auto& o = std::get<Orthographic>(camera.projection);
    const float half_h = o.height / 2, half_w = half_h * aspect;
    const float near = std::max(o.near, -reach), far = std::min(o.far, near + 2 * reach);
    for (int i = 0; i < 8; ++i)
      corners[std::size_t(i)] = {(i & 1 ? 1.0f : -1.0f) * half_w, (i & 2 ? 1.0f : -1.0f) * half_h,
                                 -(i < 4 ? near : far)};
  }
  Vec3 centre{};
  for (const auto& c : corners) centre = centre + c / 8.0f;
  float radius = 0;
  for (const auto& c : corners) radius = std::max(radius, length(c - centre));
  radius = std::max(radius, 1e-3f);
  centre = camera.transform.transform_point(centre);
  // The light's frame (a rotation only); the centre snapped to texels in it.
  const Vec3 up = std::abs(dir.y) > 0.99f ? Vec3{0, 0, 1} : Vec3{0, 1, 0};
  const Mat4 light_from_world = Mat4::looking_at({0, 0, 0}, dir, up).inverse();
  Vec3 c = light_from_world.transform_point(centre);
  const float texel = 2 * radius / float(std::max(sun.shadow_map_size, 1u));
  c = {std::floor(c.x / texel) * texel, std::floor(c.y / texel) * texel, c.z};
  return Mat4::orthographic(c.x - radius, c.x + radius, c.y - radius, c.y + radius,
                            -c.z - radius - sun.shadow_depth, -c.z + radius) *
         light_from_world;
}

}  // namespace backend

std::expected<void, std::string> Renderer::Impl::ensure_shadow_map(std::uint32_t size) {
  if (shadow_map && shadow_size == size) return {};
  if (auto ok = check_image_size(size, size, "shadow map"); !ok) return ok;
  if (!shadow_map) {
    glGenTextures(1, &shadow_map);
    glGenFramebuffers(1, &shadow_fbo);
  }
  glBindTexture(GL_TEXTURE_2D, shadow_map);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, GLsizei(size), GLsizei(size), 0,
               GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glBindFramebuffer(GL_FRAMEBUFFER, shadow_fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, shadow_map, 0);
  glDrawBuffer(GL_NONE);
  glReadBuffer(GL_NONE);
  shadow_size = size;
  shadow_valid = false;
  return {};
}

void Renderer::Impl::draw_shadow(const Scene& scene, const Camera& camera, const Mat4& light_vp) {
  next_shadow_casters.clear();
  for (const auto& inst : scene.meshes) {
    if (!inst.casts_shadows || !(inst.layers & camera.layers)) continue;
    if (meshes.get(inst.mesh.index, inst.mesh.generation))
      next_shadow_casters.push_back({inst.mesh, inst.transform.m});
  }
  // Nothing moved since the map was drawn: it is still right.
  if (shadow_valid && shadow_light_vp.m == light_vp.m && next_shadow_casters == shadow_casters)
    return;
  std::swap(shadow_casters, next_shadow_casters);
  shadow_light_vp = light_vp;
  shadow_valid = true;
  glBindFramebuffer(GL_FRAMEBUFFER, shadow_fbo);
  glViewport(0, 0, GLsizei(shadow_size), GLsizei(shadow_size));
  glDepthMask(GL_TRUE);
  glClear(GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glUseProgram(shadow.id());
  set_mat4(shadow.loc("u_light_view_projection"), light_vp);
  items.clear();
  for (const auto& inst : scene.meshes) {
    if (!inst.casts_shadows || !(inst.layers & camera.layers)) continue;
    if (auto* mesh = meshes.get(inst.mesh.index, inst.mesh.generation))
      items.push_back({&inst, mesh, nullptr, 0, false});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const DrawItem& a, const DrawItem& b) { return a.mesh < b.mesh; });
  upload_instances(items);
  for (std::size_t i = 0; i < items.size();) {
    std::size_t j = i + 1;
    while (j < items.size() && items[j].mesh == items[i].mesh) ++j;
    draw_instanced(*items[i].mesh, i, j - i);
    i = j;
  }
}

}  // namespace render
