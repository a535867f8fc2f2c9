// The renderer's scene passes: sky, grids, meshes by material, outlines, lines and overlays, and
// the frame that runs them into a window or a render target. Back-end file.

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>

#include "platform/render/backend/gl_renderer_impl.hpp"
#include "platform/render/log.hpp"

namespace render {

namespace {

SkyFrame sky_frame(const SkyModel& model) {
  Vec3 up = length(model.ray_origin) > 0 ? normalize(model.ray_origin) : Vec3{0, 1, 0};
  const Vec3 sun = length(model.sun_position) > 0 ? normalize(model.sun_position) : up;
  Vec3 toward = sun - up * dot(sun, up);
  if (length(toward) < 1e-6f) {  // the sun overhead: any horizontal direction will do
    toward = std::abs(up.x) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 0, 1};
    toward = toward - up * dot(toward, up);
  }
  toward = normalize(toward);
  return {up, toward, cross(up, toward)};
}

bool same_sky(const SkyModel& a, const SkyModel& b) {
  auto same = [](Vec3 x, Vec3 y) { return x.x == y.x && x.y == y.y && x.z == y.z; };
  return same(a.ray_origin, b.ray_origin) && same(a.sun_position, b.sun_position) &&
         a.sun_intensity == b.sun_intensity && a.planet_radius == b.planet_radius &&
         a.atmosphere_radius == b.atmosphere_radius &&
         same(a.rayleigh_coefficient, b.rayleigh_coefficient) &&
         a.rayleigh_scale_height == b.rayleigh_scale_height &&
         a.mie_coefficient == b.mie_coefficient && a.mie_scale_height == b.mie_scale_height &&
         a.mie_direction == b.mie_direction;
}

Color color_of(const Material& m) {
  if (auto* s = std::get_if<StandardMaterial>(&m)) return s->base_color;
  return std::get<CustomMaterial>(m).base_color;
}

// The depth (normalised device z) of the plane y = 0 of `world_from_grid` through
// `view_projection`: z = a x + b y + c. The plane's row x in clip space solves
// M^T x = (0, 1, 0, 0) for M = view_projection * world_from_grid, in double precision, since
// a camera's near and far planes can be seven orders of magnitude apart. None edge on.
std::optional<Vec3> plane_depth(const Mat4& view_projection, const Mat4& world_from_grid) {
  std::array<std::array<double, 5>, 4> a{};  // M^T with the right-hand side
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double m = 0;
      for (int k = 0; k < 4; ++k)
        m += double(view_projection.at(r, k)) * double(world_from_grid.at(k, c));
      a[std::size_t(c)][std::size_t(r)] = m;
    }
  a[1][4] = 1;
  for (std::size_t col = 0; col < 4; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < 4; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    if (a[pivot][col] == 0) return std::nullopt;
    std::swap(a[col], a[pivot]);
    for (std::size_t r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (std::size_t c = col; c < 5; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::array<double, 4> x;
  for (std::size_t i = 0; i < 4; ++i) x[i] = a[i][4] / a[i][i];
  if (x[2] == 0) return std::nullopt;
  const Vec3 z{float(-x[0] / x[2]), float(-x[1] / x[2]), float(-x[3] / x[2])};
  if (!std::isfinite(z.x) || !std::isfinite(z.y) || !std::isfinite(z.z)) return std::nullopt;
  return z;
}

void set_corners(GlProgram& p, const ScreenPolygon& part) {
  glUniform2fv(p.loc("u_corners"), part.count, &part.corners[0].x);
}

// How far past the horizon the ground's and the sky's polygons reach, in pixels: their shaders
// drop what lies beyond, so that both meet where the view rays do.
constexpr float kHorizonMargin = 2.0f;
// Below this many opaque meshes, asking which are hidden costs more than it spares.
constexpr std::size_t kFewestToCull = 8;

// Coplanar layers (ground, road, marking) win by a few depth steps, also at grazing angles.
void set_depth_layer(int layer) {
  if (layer > 0) {
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(-1.0f * float(layer), -2.0f * float(layer));
  } else {
    glDisable(GL_POLYGON_OFFSET_FILL);
  }
}

}  // namespace

namespace backend {

GridRays grid_rays(const Camera& camera, float aspect, const Mat4& grid_from_world) {
  const Mat4& t = camera.transform;
  std::array<Vec3, 3> origin, direction;
  const Vec3 forward = t.transform_vector({0, 0, -1});
  if (auto* p = std::get_if<Perspective>(&camera.projection)) {
    const float half_h = std::tan(p->fov_y / 2), half_w = half_h * aspect;
    origin = {t.translation_part(), Vec3{}, Vec3{}};
    direction = {forward, t.transform_vector({half_w, 0, 0}), t.transform_vector({0, half_h, 0})};
  } else {
    const auto& o = std::get<Orthographic>(camera.projection);
    const float half_h = o.height / 2, half_w = half_h * aspect;
    origin = {t.transform_point({0, 0, -o.near}), t.transform_vector({half_w, 0, 0}),
              t.transform_vector({0, half_h, 0})};
    direction = {forward, Vec3{}, Vec3{}};
  }
  GridRays r;
  r.origin[0] = grid_from_world.transform_point(origin[0]);
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) r.origin[i] = grid_from_world.transform_vector(origin[i]);
    r.direction[i] = grid_from_world.transform_vector(direction[i]);
  }
  return r;
}

Vec3 ground_side(const GridRays& r) {
  const auto& o = r.origin;
  const auto& d = r.direction;
  auto sign = [](float v) { return float((v > 0) - (v < 0)); };
  // Perspective: one origin, its height's sign times the direction's; orthographic the other way.
  if (o[1].y == 0 && o[2].y == 0) return Vec3{d[1].y, d[2].y, d[0].y} * sign(o[0].y);
  return Vec3{o[1].y, o[2].y, o[0].y} * sign(d[0].y);
}

ScreenPolygon image_part(std::optional<Vec3> cut, int width, int height, float margin) {
  constexpr std::array<Vec2, 4> kImage{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};
  ScreenPolygon part;
  if (!cut) {
    std::copy(kImage.begin(), kImage.end(), part.corners.begin());
    part.count = 4;
    return part;
  }
  // The line's change per pixel, so that the margin is in pixels.
  const float gx = cut->x * 2 / float(width), gy = cut->y * 2 / float(height);
  const float limit = margin * std::sqrt(gx * gx + gy * gy);
  auto past = [&](Vec2 p) { return cut->x * p.x + cut->y * p.y + cut->z - limit; };
  for (std::size_t i = 0; i < 4; ++i) {
    const Vec2 a = kImage[i], b = kImage[(i + 1) % 4];
    const float va = past(a), vb = past(b);
    if (va <= 0) part.corners[std::size_t(part.count++)] = a;
    if ((va <= 0) != (vb <= 0)) {
      const float s = va / (va - vb);
      part.corners[std::size_t(part.count++)] = {a.x + (b.x - a.x) * s, a.y + (b.y - a.y) * s};
    }
  }
  return part;
}

std::vector<PixelRect> open_parts(const DepthCover& cover, std::optional<Vec3> ground, Vec3 side) {
  constexpr int kTile = 32;
  const int w = cover.width, h = cover.height;
  const int cols = (w + kTile - 1) / kTile, rows = (h + kTile - 1) / kTile;
  // Where the rasteriser's numbers and these part: a little depth, and a pixel's change of the
  // side of the horizon.
  constexpr float kSlack = 1e-5f;
  const float side_margin = 2 * (std::abs(side.x) / float(w) + std::abs(side.y) / float(h));
  // The ground's fragment stage takes its depth's change across a pixel off the depth it writes.
  const float depth_step =
      ground ? std::abs(ground->x) / float(w) + std::abs(ground->y) / float(h) : 0.0f;
  // Counts the open pixels of row y from x0 to x1, branch-free; a whole tile's span has a fixed
  // length, which lets the compiler run it in vectors.
  auto open_in_row = [&](int y, int x0, int x1) {
    const float* d = cover.depth.data() + std::size_t(y) * std::size_t(w);
    const float ny = float(2 * y + 1) / float(h) - 1, half_step = 1.0f / float(w);
    // The ray's side of the horizon and the plane's depth, both affine along the row.
    const float s0 = side.y * ny + side.z - side.x - side_margin;
    const float z0 = ground ? ground->y * ny + ground->z - ground->x : 0.0f;
    const float zx = ground ? ground->x : 0.0f;
    // Affine, so on the sky's side at both ends the whole run is.
    if (ground && s0 + side.x * float(2 * x0 + 1) * half_step >= 0 &&
        s0 + side.x * float(2 * x1 - 1) * half_step >= 0)
      return 0;
    auto count = [&](int from, auto length) {
      int n = 0;
      if (!ground) {
        for (int i = 0; i < int(length); ++i) n += d[from + i] >= 1.0f;
        return n;
      }
      for (int i = 0; i < int(length); ++i) {
        const float nx = float(2 * (from + i) + 1) * half_step;
        const float z = std::clamp((z0 + zx * nx) * 0.5f + 0.5f - depth_step, 0.0f, 1.0f);
        n += (s0 + side.x * nx < 0) & (z <= d[from + i] + kSlack);
      }
      return n;
    };
    if (x1 - x0 == kTile) return count(x0, std::integral_constant<int, kTile>{});
    return count(x0, x1 - x0);
  };
  std::vector<char> open(std::size_t(cols) * std::size_t(rows), 0);
  for (int ty = 0; ty < rows; ++ty) {
    const int y0 = ty * kTile, y1 = std::min(y0 + kTile, h);
    for (int tx = 0; tx < cols; ++tx) {
      const int x0 = tx * kTile, x1 = std::min(x0 + kTile, w);
      char& o = open[std::size_t(ty) * std::size_t(cols) + std::size_t(tx)];
      for (int y = y0; y < y1 && !o; ++y) o = open_in_row(y, x0, x1) > 0;
    }
  }
  auto open_tile = [&](int tx, int ty) {
    return open[std::size_t(ty) * std::size_t(cols) + std::size_t(tx)] != 0;
  };
  // Runs of open tiles along each row of tiles; a run as wide as one in the row below grows it.
  std::vector<PixelRect> done, growing, next;
  for (int ty = 0; ty < rows; ++ty) {
    next.clear();
    for (int tx = 0; tx < cols;) {
      if (!open_tile(tx, ty)) {
        ++tx;
        continue;
      }
      int end = tx + 1;
      while (end < cols && open_tile(end, ty)) ++end;
      PixelRect r{tx * kTile, ty * kTile, std::min(end * kTile, w) - tx * kTile,
                  std::min(ty * kTile + kTile, h) - ty * kTile};
      auto below = std::find_if(growing.begin(), growing.end(), [&](const PixelRect& g) {
        return g.x == r.x && g.width == r.width;
      });
      if (below != growing.end()) {
        below->height += r.height;
        r = *below;
        growing.erase(below);
      }
      next.push_back(r);
      tx = end;
    }
    done.insert(done.end(), growing.begin(), growing.end());
    growing.swap(next);
  }
  done.insert(done.end(), growing.begin(), growing.end());
  return done;
}

}  // namespace backend

void Renderer::Impl::draw_fan_in(int count, const std::vector<PixelRect>* parts) {
  if (!parts) {
    glDrawArrays(GL_TRIANGLE_FAN, 0, count);
    ++stats.draw_calls;
    return;
  }
  glEnable(GL_SCISSOR_TEST);
  for (const PixelRect& r : *parts) {
    glScissor(r.x, r.y, r.width, r.height);
    glDrawArrays(GL_TRIANGLE_FAN, 0, count);
    ++stats.draw_calls;
  }
  glDisable(GL_SCISSOR_TEST);
}

void Renderer::Impl::upload_instances(std::span<const DrawItem> items) {
  instance_data.clear();
  instance_data.reserve(items.size() * kInstanceFloats);
  for (const auto& item : items) {
    const Mat4& model = item.inst->transform;
    Mat4 nm = model.inverse().transposed();
    instance_data.insert(instance_data.end(), model.m.begin(), model.m.end());
    instance_data.insert(instance_data.end(), {nm.m[0], nm.m[1], nm.m[2], nm.m[4], nm.m[5], nm.m[6],
                                               nm.m[8], nm.m[9], nm.m[10]});
  }
  glBindBuffer(GL_ARRAY_BUFFER, instance_vbo);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(instance_data.size() * sizeof(float)),
               instance_data.data(), GL_STREAM_DRAW);
}

void Renderer::Impl::draw_instanced(const GpuMesh& mesh, std::size_t first, std::size_t count) {
  glBindVertexArray(mesh.vao);
  glBindBuffer(GL_ARRAY_BUFFER, instance_vbo);
  const GLsizei stride = kInstanceFloats * sizeof(float);
  auto offset = [&](std::size_t floats) {
    return reinterpret_cast<void*>(first * std::size_t(stride) + floats * sizeof(float));
  };
  // The model matrix's columns at 4..7, the normal matrix's at 8..10.
  for (GLuint c = 0; c < 4; ++c) {
    glEnableVertexAttribArray(4 + c);
    glVertexAttribPointer(4 + c, 4, GL_FLOAT, GL_FALSE, stride, offset(4 * c));
    glVertexAttribDivisor(4 + c, 1);
  }
  for (GLuint c = 0; c < 3; ++c) {
    glEnableVertexAttribArray(8 + c);
    glVertexAttribPointer(8 + c, 3, GL_FLOAT, GL_FALSE, stride, offset(16 + 3 * c));
    glVertexAttribDivisor(8 + c, 1);
  }
  if (mesh.indexed)
    glDrawElementsInstanced(GL_TRIANGLES, mesh.count, GL_UNSIGNED_INT, nullptr, GLsizei(count));
  else
    glDrawArraysInstanced(GL_TRIANGLES, 0, mesh.count, GLsizei(count));
  ++stats.draw_calls;
  stats.triangles += mesh.triangles * std::uint32_t(count);
}

void Renderer::Impl::bind_material(GlProgram& p, const Material& material) {
  Color base = color_of(material);
  glUniform4f(p.loc("u_base_color"), base.r, base.g, base.b, base.a);
  std::array<GLuint, kMaxMaterialTextures> units;
  std::array<bool, kMaxMaterialTextures> of_target{};
  units.fill(white_texture);
  bool double_sided = false;
  if (auto* s = std::get_if<StandardMaterial>(&material)) {
    bool has_texture = false;
    if (s->base_color_texture)
      if (auto* t = textures.get(s->base_color_texture->index, s->base_color_texture->generation)) {
        units[0] = t->id;
        of_target[0] = !t->owned;
        has_texture = true;
      }
    glUniform1i(p.loc("u_has_texture"), has_texture ? 1 : 0);
    glUniform1i(p.loc("u_unlit"), s->unlit ? 1 : 0);
    glUniform1f(p.loc("u_metallic"), s->metallic);
    glUniform1f(p.loc("u_roughness"), s->roughness);
    glUniform3f(p.loc("u_emissive"), s->emissive.r, s->emissive.g, s->emissive.b);
    double_sided = s->double_sided;
  } else {
    const auto& c = std::get<CustomMaterial>(material);
    for (std::size_t i = 0; i < c.textures.size() && i < units.size(); ++i)
      if (auto* t = textures.get(c.textures[i].index, c.textures[i].generation)) {
        units[i] = t->id;
        of_target[i] = !t->owned;
      }
    std::array<Vec4, kMaxMaterialParams> params{};
    for (std::size_t i = 0; i < c.params.size() && i < params.size(); ++i) params[i] = c.params[i];
    if (GLint l = p.loc("u_params"); l >= 0) glUniform4fv(l, kMaxMaterialParams, &params[0].x);
    double_sided = c.double_sided;
  }
  for (int i = 0; i < kMaxMaterialTextures; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, units[std::size_t(i)]);
    glBindSampler(GLuint(i), of_target[std::size_t(i)] ? decode_sampler : 0);
  }
  if (double_sided)
    glDisable(GL_CULL_FACE);
  else
    glEnable(GL_CULL_FACE);
  set_depth_layer(std::visit([](const auto& m) { return m.depth_layer; }, material));
}

void Renderer::Impl::set_lighting(GlProgram& p, const Scene& scene, const Camera& camera,
                                  const Mat4& light_vp, bool has_shadow) {
  const Vec3 eye = camera.transform.translation_part();
  const Vec3 ambient{scene.ambient.color.r * scene.ambient.brightness,
                     scene.ambient.color.g * scene.ambient.brightness,
                     scene.ambient.color.b * scene.ambient.brightness};
  Vec3 light_dir{0, -1, 0}, light_color{};
  if (scene.sun) {
    light_dir = normalize(scene.sun->direction);
    light_color =
        Vec3{scene.sun->color.r, scene.sun->color.g, scene.sun->color.b} * scene.sun->illuminance;
  }
  set_mat4(p.loc("u_light_view_projection"), light_vp);
  glUniform3f(p.loc("u_camera_position"), eye.x, eye.y, eye.z);
  glUniform1f(p.loc("u_exposure"), camera.exposure);
  glUniform3f(p.loc("u_ambient_color"), ambient.x, ambient.y, ambient.z);
  glUniform3f(p.loc("u_light_direction"), light_dir.x, light_dir.y, light_dir.z);
  glUniform3f(p.loc("u_light_color"), light_color.x, light_color.y, light_color.z);
  glUniform1i(p.loc("u_has_shadow"), has_shadow ? 1 : 0);
}

bool Renderer::Impl::ensure_cull_targets(GLsizei width, GLsizei height, GLsizei samples) {
  if (cull_fbo && cull_width == width && cull_height == height && cull_samples == samples)
    return cull_complete;
  if (!cull_fbo) {
    glGenFramebuffers(1, &cull_fbo);
    glGenTextures(1, &cull_depth);
    glGenTextures(1, &cull_items);
    glGenFramebuffers(1, &gather_fbo);
    glGenRenderbuffers(1, &gather_items);
    glGenRenderbuffers(1, &gather_depth);
  }
  cull_width = width;
  cull_height = height;
  cull_samples = samples;
  // At the colour pass's sample count, positions and depth format, so that each sample meets the
  // same fragments and keeps the same one as there.
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, cull_depth);
  glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, GL_DEPTH_COMPONENT32F, width, height,
                          GL_TRUE);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, cull_items);
  glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, GL_R32UI, width, height, GL_TRUE);
  GLint given_depth = 0, given_items = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_SAMPLES, &given_items);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, cull_depth);
  glGetTexLevelParameteriv(GL_TEXTURE_2D_MULTISAMPLE, 0, GL_TEXTURE_SAMPLES, &given_depth);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, cull_fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D_MULTISAMPLE, cull_depth,
                         0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D_MULTISAMPLE,
                         cull_items, 0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0);
  bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindRenderbuffer(GL_RENDERBUFFER, gather_items);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA16UI, width, height);
  glBindRenderbuffer(GL_RENDERBUFFER, gather_depth);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_R32F, width, height);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, gather_fbo);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, gather_items);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, gather_depth);
  const GLenum outputs[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  glDrawBuffers(2, outputs);
  complete = complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  cull_complete = complete && given_depth == samples && given_items == samples;
  if (!cull_complete)
    log_to(kTarget, spdlog::level::info,
           fmt::format("hidden meshes are drawn: no {}-sample pass to find them", samples));
  return cull_complete;
}

std::optional<std::size_t> Renderer::Impl::drop_hidden(std::size_t opaque, const Mat4& vp,
                                                       GLsizei samples) {
  // Only the standard vertex stage is known to keep a mesh where this pass puts it, and only the
  // standard fragment stage to keep every fragment it covers.
  auto standard_item = [](const DrawItem& d) {
    return std::holds_alternative<StandardMaterial>(d.material->material);
  };
  // Item numbers go back in 16 bits, four samples to a pixel.
  if (samples > 4 || opaque > 0xffff) return std::nullopt;
  GLint target_fbo = 0, viewport[4];
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target_fbo);
  glGetIntegerv(GL_VIEWPORT, viewport);
  auto restore = [&] {
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(target_fbo));
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    glEnable(GL_DEPTH_TEST);
  };
  if (!ensure_cull_targets(viewport[2], viewport[3], samples)) {
    restore();
    return std::nullopt;
  }
  const FrameStats kept = stats;
  // The depth and the nearest item at every sample, drawn in the colour pass's order with its
  // faces and depth layers: a tie keeps the first there as here.
  glBindFramebuffer(GL_FRAMEBUFFER, cull_fbo);
  glViewport(0, 0, cull_width, cull_height);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  const GLfloat far_depth = 1.0f;
  const GLuint no_item[4] = {0, 0, 0, 0};
  glClearBufferfv(GL_DEPTH, 0, &far_depth);
  glClearBufferuiv(GL_COLOR, 0, no_item);
  glUseProgram(nearest_item.id());
  set_mat4(nearest_item.loc("u_view_projection"), vp);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glCullFace(GL_BACK);
  glFrontFace(GL_CCW);
  for (std::size_t i = 0; i < opaque;) {
    std::size_t j = i + 1;
    while (j < opaque && items[j].mesh == items[i].mesh && items[j].material == items[i].material)
      ++j;
    if (standard_item(items[i])) {
      const auto& m = std::get<StandardMaterial>(items[i].material->material);
      if (m.double_sided)
        glDisable(GL_CULL_FACE);
      else
        glEnable(GL_CULL_FACE);
      set_depth_layer(m.depth_layer);
      glUniform1ui(nearest_item.loc("u_first"), GLuint(i));
      draw_instanced(*items[i].mesh, i, j - i);
    }
    i = j;
  }
  glDisable(GL_POLYGON_OFFSET_FILL);
  // Each pixel's samples gathered into one texel, read back.
  glBindFramebuffer(GL_FRAMEBUFFER, gather_fbo);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glUseProgram(sample_gather.id());
  glUniform1i(sample_gather.loc("u_samples"), samples);
  glActiveTexture(GL_TEXTURE1);
  glBindSampler(1, 0);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, cull_depth);
  glActiveTexture(GL_TEXTURE0);
  glBindSampler(0, 0);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, cull_items);
  glBindVertexArray(quad_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
  glActiveTexture(GL_TEXTURE0);
  const std::size_t pixels = std::size_t(cull_width) * std::size_t(cull_height);
  DepthCover& cover = hidden.cover;
  cover.width = cull_width;
  cover.height = cull_height;
  cover.depth.resize(pixels);
  sample_items.resize(pixels);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glReadPixels(0, 0, cull_width, cull_height, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT,
               sample_items.data());
  glReadBuffer(GL_COLOR_ATTACHMENT1);
  glReadPixels(0, 0, cull_width, cull_height, GL_RED, GL_FLOAT, cover.depth.data());
  restore();
  stats = kept;

  // The rectangle of the pixels that hold a sample where each item is nearest: the item is
  // drawn only there, which leaves out only fragments that others cover. Pixels whose samples
  // agree come in runs.
  struct Bounds {
    int x0 = std::numeric_limits<int>::max(), y0 = 0, x1 = 0, y1 = 0;
  };
  std::vector<Bounds> bounds(opaque);
  auto take = [&](std::uint64_t id, int x, int end, int y) {
    if (id == 0 || id > opaque) return;
    Bounds& b = bounds[id - 1];
    if (b.x0 == std::numeric_limits<int>::max()) b.y0 = y;
    b.x0 = std::min(b.x0, x);
    b.x1 = std::max(b.x1, end);
    b.y1 = y + 1;
  };
  constexpr std::uint64_t kEverySample = 0x0001000100010001ull;
  for (int y = 0; y < cull_height; ++y) {
    const std::uint64_t* row = sample_items.data() + std::size_t(y) * std::size_t(cull_width);
    for (int x = 0; x < cull_width;) {
      const std::uint64_t v = row[x];
      int end = x + 1;
      while (end < cull_width && row[end] == v) ++end;
      if (v == (v & 0xffff) * kEverySample) {
        take(v & 0xffff, x, end, y);
      } else {
        for (int k = 0; k < 4; ++k) take((v >> (16 * k)) & 0xffff, x, end, y);
      }
      x = end;
    }
  }
  std::vector<PixelRect>& parts = hidden.item_parts;
  parts.resize(opaque);
  std::size_t left = 0;
  for (std::size_t i = 0; i < opaque; ++i) {
    PixelRect part{0, 0, cull_width, cull_height};
    if (standard_item(items[i])) {
      const Bounds& b = bounds[i];
      if (b.x0 == std::numeric_limits<int>::max()) continue;
      part = {b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0};
    }
    items[left] = items[i];
    parts[left++] = part;
  }
  items.erase(items.begin() + std::ptrdiff_t(left), items.begin() + std::ptrdiff_t(opaque));
  parts.resize(left);
  upload_instances(items);
  stats.left_out = std::uint32_t(opaque - left);
  return left;
}

void Renderer::Impl::draw_in_parts(const GpuMesh& mesh, std::size_t first, std::size_t end,
                                   const std::vector<PixelRect>& parts) {
  // Instance by instance in few instances; many share one rectangle round all their parts, as
  // draws of a few instances each would cost more than the fragments they spare.
  constexpr std::size_t kMostDrawnApart = 32;
  glEnable(GL_SCISSOR_TEST);
  if (end - first > kMostDrawnApart) {
    int x0 = cull_width, y0 = cull_height, x1 = 0, y1 = 0;
    for (std::size_t k = first; k < end; ++k) {
      const PixelRect& r = parts[k];
      x0 = std::min(x0, r.x);
      y0 = std::min(y0, r.y);
      x1 = std::max(x1, r.x + r.width);
      y1 = std::max(y1, r.y + r.height);
    }
    glScissor(x0, y0, x1 - x0, y1 - y0);
    draw_instanced(mesh, first, end - first);
  } else {
    for (std::size_t k = first; k < end; ++k) {
      const PixelRect& r = parts[k];
      glScissor(r.x, r.y, r.width, r.height);
      draw_instanced(mesh, k, 1);
    }
  }
  glDisable(GL_SCISSOR_TEST);
}

const HiddenMeshes* Renderer::Impl::collect_meshes(const Scene& scene, const Camera& camera,
                                                   const Mat4& vp, std::uint32_t samples) {
  const Vec3 eye = camera.transform.translation_part();
  // Opaque objects grouped by program, material and mesh, so that each group is one instanced
  // draw; then blended ones from far to near.
  items.clear();
  std::size_t blended_from = 0;
  for (const auto& inst : scene.meshes) {
    if (!(inst.layers & camera.layers)) continue;
    auto* mesh = meshes.get(inst.mesh.index, inst.mesh.generation);
    const MaterialHandle shown = !camera.gizmos && inst.unpainted ? *inst.unpainted : inst.material;
    auto* mat = materials.get(shown.index, shown.generation);
    if (!mesh || !mat) continue;
    bool blend = std::visit([](const auto& m) { return m.blend; }, mat->material);
    items.push_back({&inst, mesh, mat, length(inst.transform.translation_part() - eye), blend});
  }
  auto first_blended =
      std::stable_partition(items.begin(), items.end(), [](const DrawItem& i) { return !i.blend; });
  blended_from = std::size_t(first_blended - items.begin());
  // Near to far inside each group, so that the depth test spares shading hidden fragments.
  std::sort(items.begin(), first_blended, [](const DrawItem& a, const DrawItem& b) {
    return std::tie(a.material->program, a.material, a.mesh, a.distance) <
           std::tie(b.material->program, b.material, b.mesh, b.distance);
  });
  std::stable_sort(first_blended, items.end(),
                   [](const DrawItem& a, const DrawItem& b) { return a.distance > b.distance; });
  upload_instances(items);
  glEnable(GL_DEPTH_TEST);
  // The software rasteriser shades every fragment of a multisampled target, the hidden ones
  // too, so there meshes that others hide are worth finding first.
  const HiddenMeshes* found = nullptr;
  if (samples > 1 && software_rasteriser && config.leave_out_hidden &&
      blended_from >= kFewestToCull) {
    if (auto left = drop_hidden(blended_from, vp, GLsizei(samples))) {
      blended_from = *left;
      found = &hidden;
    }
  }
  opaque_count = blended_from;
  return found;
}

void Renderer::Impl::draw_meshes(const Scene& scene, const Camera& camera, const Mat4& vp,
                                 const Mat4& light_vp, bool has_shadow, int width, int height,
                                 const HiddenMeshes* hidden) {
  const Mat4 view = camera.view();
  float near = 0, far = 0;
  if (auto* p = std::get_if<Perspective>(&camera.projection))
    near = p->near, far = p->far;
  else
    near = std::get<Orthographic>(camera.projection).near,
    far = std::get<Orthographic>(camera.projection).far;
  const std::size_t blended_from = opaque_count;
  glActiveTexture(GL_TEXTURE0 + kShadowUnit);
  glBindTexture(GL_TEXTURE_2D, has_shadow ? shadow_map : dummy_shadow);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
  glCullFace(GL_BACK);
  glFrontFace(GL_CCW);
  GlProgram* program = nullptr;
  GpuMaterial* material = nullptr;
  for (std::size_t i = 0; i < items.size();) {
    if (i == blended_from) {
      draw_grids(scene, camera, vp, width, height, light_vp, has_shadow, true, hidden);
      draw_grids(scene, camera, vp, width, height, light_vp, has_shadow, false, hidden);
      program = nullptr;
      material = nullptr;
      glEnable(GL_DEPTH_TEST);
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      glDepthMask(GL_FALSE);
    }
    const DrawItem& item = items[i];
    std::size_t j = i + 1;
    while (j < items.size() && j != blended_from && items[j].mesh == item.mesh &&
           items[j].material == item.material)
      ++j;
    GlProgram* p = item.material->program;
    if (p != program) {
      program = p;
      material = nullptr;
      glUseProgram(p->id());
      set_mat4(p->loc("u_view_projection"), vp);
      set_mat4(p->loc("u_view"), view);
      set_lighting(*p, scene, camera, light_vp, has_shadow);
      glUniform1f(p->loc("u_near"), near);
      glUniform1f(p->loc("u_far"), far);
    }
    if (item.material != material) {
      material = item.material;
      bind_material(*p, material->material);
    }
    if (i < blended_from && hidden)
      draw_in_parts(*item.mesh, i, j, hidden->item_parts);
    else
      draw_instanced(*item.mesh, i, j - i);
    i = j;
  }
  if (blended_from == items.size()) {
    draw_grids(scene, camera, vp, width, height, light_vp, has_shadow, true, hidden);
    draw_grids(scene, camera, vp, width, height, light_vp, has_shadow, false, hidden);
  }
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
  glDisable(GL_POLYGON_OFFSET_FILL);
  for (int i = 0; i < kMaxMaterialTextures; ++i) glBindSampler(GLuint(i), 0);
  glActiveTexture(GL_TEXTURE0);
}

bool Renderer::Impl::reads_shadows(const Scene& scene, const Camera& camera) {
  // A view whose programs never sample the shadow map (a depth camera's encoding) would draw
  // the map for nothing.
  for (const auto& g : scene.grids)
    if ((g.layers & camera.layers) && g.ground) return true;
  for (const auto& inst : scene.meshes) {
    if (!(inst.layers & camera.layers)) continue;
    const MaterialHandle shown = !camera.gizmos && inst.unpainted ? *inst.unpainted : inst.material;
    if (auto* mat = materials.get(shown.index, shown.generation))
      if (mat->program->loc("u_shadow_map") >= 0) return true;
  }
  return false;
}

void Renderer::Impl::draw_grids(const Scene& scene, const Camera& camera, const Mat4& vp, int width,
                                int height, const Mat4& light_vp, bool has_shadow,
                                bool with_ground, const HiddenMeshes* hidden) {
  const auto drawn = [&](const InfiniteGrid& g) {
    return (g.layers & camera.layers) && g.ground.has_value() == with_ground;
  };
  if (std::none_of(scene.grids.begin(), scene.grids.end(), drawn)) return;
  const float aspect = float(width) / float(height);
  GlProgram& p = with_ground ? ground : grid;
  glUseProgram(p.id());
  set_lighting(p, scene, camera, light_vp, has_shadow);
  glActiveTexture(GL_TEXTURE0 + kShadowUnit);
  glBindTexture(GL_TEXTURE_2D, has_shadow ? shadow_map : dummy_shadow);
  glActiveTexture(GL_TEXTURE0);
  // The ground is opaque and writes its depth, clamped rather than clipped at the far plane;
  // lines alone blend over what is there.
  if (with_ground) {
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_CLAMP);
  } else {
    glEnable(GL_BLEND);
  }
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(with_ground ? GL_TRUE : GL_FALSE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glBindVertexArray(quad_vao);
  for (const auto& g : scene.grids) {
    if (!drawn(g)) continue;
    const Mat4 grid_from_world = g.transform.inverse();
    const GridRays rays = grid_rays(camera, aspect, grid_from_world);
    // Only the part of the image below the horizon can show the plane; none of it from a
    // camera in the plane.
    const Vec3 side = ground_side(rays);
    if (side.x == 0 && side.y == 0 && side.z == 0) continue;
    const ScreenPolygon part = image_part(side, width, height, kHorizonMargin);
    if (part.count < 3) continue;
    // The lines write their own depth, so theirs stays inside the clip volume.
    Vec3 depth{};
    if (with_ground) {
      auto d = plane_depth(vp, g.transform);
      if (!d) continue;  // edge on
      depth = *d;
      glUniform4f(p.loc("u_ground_color"), g.ground->r, g.ground->g, g.ground->b, 1);
    }
    set_corners(p, part);
    // A grid with a ground only where the meshes leave that ground showing; one of lines alone
    // everywhere.
    std::vector<PixelRect> open;
    const bool in_open = with_ground && hidden;
    if (in_open) open = open_parts(hidden->cover, depth, side);
    glUniform3f(p.loc("u_depth_plane"), depth.x, depth.y, depth.z);
    glUniform3fv(p.loc("u_ray_origin"), 3, &rays.origin[0].x);
    glUniform3fv(p.loc("u_ray_direction"), 3, &rays.direction[0].x);
    set_mat4(p.loc("u_view_projection"), vp);
    set_mat4(p.loc("u_world_from_grid"), g.transform);
    // The lighting's camera position is in world space; the fade's in the grid's frame.
    const Vec3 eye = grid_from_world.transform_point(camera.transform.translation_part());
    glUniform3f(p.loc("u_grid_camera_position"), eye.x, eye.y, eye.z);
    glUniform1f(p.loc("u_fade_distance"), std::max(g.fade_distance, 1e-3f));
    glUniform1f(p.loc("u_spacing"), std::max(g.spacing, 1e-6f));
    glUniform1f(p.loc("u_major_every"), float(std::max(g.major_every, 1)));
    auto set_color = [&](const char* name, Color c) {
      glUniform4f(p.loc(name), c.r, c.g, c.b, c.a);
    };
    set_color("u_x_axis_color", g.x_axis_color);
    set_color("u_z_axis_color", g.z_axis_color);
    set_color("u_minor_color", g.minor_line_color);
    set_color("u_major_color", g.major_line_color);
    draw_fan_in(part.count, in_open ? &open : nullptr);
  }
  glDisable(GL_DEPTH_CLAMP);
  glDepthMask(GL_TRUE);
  glDepthFunc(GL_LESS);
  glDisable(GL_BLEND);
}

void Renderer::Impl::draw_outlines(const Scene& scene, const Camera& camera, const Mat4& vp,
                                   int width, int height) {
  items.clear();
  std::vector<const Outline*> rims;
  for (const auto& o : scene.outlines) {
    if (o.mesh >= scene.meshes.size() || !(o.width > 0)) continue;
    const auto& inst = scene.meshes[o.mesh];
    if (!(inst.layers & camera.layers)) continue;
    if (auto* mesh = meshes.get(inst.mesh.index, inst.mesh.generation)) {
      items.push_back({&inst, mesh, nullptr, 0, false});
      rims.push_back(&o);
    }
  }
  if (items.empty()) return;
  upload_instances(items);
  glUseProgram(outline.id());
  set_mat4(outline.loc("u_view_projection"), vp);
  glUniform2f(outline.loc("u_viewport"), float(width), float(height));
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glDepthMask(GL_FALSE);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_FRONT);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& o = *rims[i];
    glUniform1f(outline.loc("u_width"), o.width);
    glUniform4f(outline.loc("u_color"), o.color.r, o.color.g, o.color.b, o.color.a);
    draw_instanced(*items[i].mesh, i, 1);
  }
  glCullFace(GL_BACK);
  glDisable(GL_BLEND);
  glDepthMask(GL_TRUE);
}

// Azimuth columns from the sun to its opposite, elevation rows from straight down to straight up.
constexpr GLsizei kSkyTableWidth = 128, kSkyTableHeight = 256;

void Renderer::Impl::update_sky_table(const SkyModel& model, const SkyFrame& frame) {
  if (sky_table_model && same_sky(*sky_table_model, model)) return;
  // The camera's target and viewport are bound already; they are put back afterwards.
  GLint draw_fbo = 0, viewport[4] = {};
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (!sky_table) {
    glGenTextures(1, &sky_table);
    glBindTexture(GL_TEXTURE_2D, sky_table);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, kSkyTableWidth, kSkyTableHeight, 0, GL_RGBA,
                 GL_FLOAT, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenFramebuffers(1, &sky_table_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, sky_table_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, sky_table, 0);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, sky_table_fbo);
  glViewport(0, 0, kSkyTableWidth, kSkyTableHeight);
  GlProgram& p = sky_table_program;
  glUseProgram(p.id());
  auto vec3 = [&](const char* name, Vec3 v) { glUniform3f(p.loc(name), v.x, v.y, v.z); };
  vec3("u_ray_origin", model.ray_origin);
  vec3("u_sun_position", length(model.sun_position) > 0 ? model.sun_position : frame.up);
  glUniform1f(p.loc("u_sun_intensity"), model.sun_intensity);
  glUniform1f(p.loc("u_planet_radius"), model.planet_radius);
  glUniform1f(p.loc("u_atmosphere_radius"), model.atmosphere_radius);
  vec3("u_rayleigh", model.rayleigh_coefficient);
  glUniform1f(p.loc("u_rayleigh_height"), model.rayleigh_scale_height);
  glUniform1f(p.loc("u_mie"), model.mie_coefficient);
  glUniform1f(p.loc("u_mie_height"), model.mie_scale_height);
  glUniform1f(p.loc("u_mie_g"), model.mie_direction);
  vec3("u_up", frame.up);
  vec3("u_toward", frame.toward);
  vec3("u_side", frame.side);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glBindVertexArray(quad_vao);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  ++stats.draw_calls;
  glBindFramebuffer(GL_FRAMEBUFFER, GLuint(draw_fbo));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  sky_table_model = model;
}

void Renderer::Impl::draw_sky(const SkyModel& model, const Camera& camera, float aspect,
                              const ScreenPolygon& part, const std::vector<PixelRect>* open) {
  if (part.count < 3) return;
  // The scattering itself runs once per change of the model, into a small table; each frame
  // only looks its rays up there.
  const SkyFrame frame = sky_frame(model);
  update_sky_table(model, frame);
  // Directions only: the view without its translation keeps the far plane's precision.
  Mat4 rotation = camera.transform;
  rotation.m[12] = rotation.m[13] = rotation.m[14] = 0;
  // Only the rays' directions count: a moderate depth range keeps the inverse exact where the
  // camera's own (the main view's 1 mm to 20 km) would leave it to rounding.
  Camera rays = camera;
  if (auto* p = std::get_if<Perspective>(&rays.projection)) p->near = 1.0f, p->far = 1000.0f;
  const Mat4 world_from_clip = (rays.projection_matrix(aspect) * rotation.inverse()).inverse();
  glUseProgram(sky.id());
  set_corners(sky, part);
  set_mat4(sky.loc("u_world_from_clip"), world_from_clip);
  auto vec3 = [&](const char* name, Vec3 v) { glUniform3f(sky.loc(name), v.x, v.y, v.z); };
  vec3("u_up", frame.up);
  vec3("u_toward", frame.toward);
  vec3("u_side", frame.side);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, sky_table);
  glBindSampler(0, 0);
  glUniform1i(sky.loc("u_sky_table"), 0);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  glBindVertexArray(quad_vao);
  draw_fan_in(part.count, open);
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);
}

void Renderer::Impl::draw_lines(const Scene& scene, const Mat4& vp) {
  if (scene.lines.empty()) return;
  std::vector<float> data;
  data.reserve(scene.lines.size() * 14);
  // Depth-tested lines first, then those drawn over everything.
  std::size_t tested = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& l : scene.lines) {
      if (l.on_top != (pass == 1)) continue;
      tested += pass == 0;
      data.insert(data.end(),
                  {l.start.x, l.start.y, l.start.z, l.color.r, l.color.g, l.color.b, l.color.a,
                   l.end.x, l.end.y, l.end.z, l.color.r, l.color.g, l.color.b, l.color.a});
    }
  glUseProgram(line.id());
  set_mat4(line.loc("u_view_projection"), vp);
  glBindVertexArray(line_vao);
  glBindBuffer(GL_ARRAY_BUFFER, line_vbo);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(),
               GL_STREAM_DRAW);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_DEPTH_TEST);
  if (tested > 0) {
    glDrawArrays(GL_LINES, 0, GLsizei(tested * 2));
    ++stats.draw_calls;
  }
  if (tested < scene.lines.size()) {
    glDisable(GL_DEPTH_TEST);
    glDrawArrays(GL_LINES, GLint(tested * 2), GLsizei((scene.lines.size() - tested) * 2));
    ++stats.draw_calls;
    glEnable(GL_DEPTH_TEST);
  }
  glDisable(GL_BLEND);
}

void Renderer::Impl::draw_overlays(const Scene& scene, int width, int height) {
  if (scene.overlays.empty()) return;
  glUseProgram(overlay.id());
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glUniform2f(overlay.loc("u_viewport"), float(width), float(height));
  glBindVertexArray(quad_vao);
  glActiveTexture(GL_TEXTURE0);
  for (const auto& o : scene.overlays) {
    glUniform4f(overlay.loc("u_rect"), o.x, o.y, o.width, o.height);
    glUniform4f(overlay.loc("u_color"), o.color.r, o.color.g, o.color.b, o.color.a);
    GpuTexture* t = o.texture ? textures.get(o.texture->index, o.texture->generation) : nullptr;
    glUniform1i(overlay.loc("u_has_texture"), t ? 1 : 0);
    glBindTexture(GL_TEXTURE_2D, t ? t->id : white_texture);
    glBindSampler(0, t && !t->owned ? decode_sampler : 0);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    ++stats.draw_calls;
  }
  glBindSampler(0, 0);
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
}

std::expected<void, std::string> Renderer::render(const Scene& scene, const Camera& camera,
                                                  int window_width, int window_height) {
  if (!camera.active) return {};
  Impl& im = *impl_;
  im.stats = {};
  GLuint fbo = 0;
  GpuTarget* resolve = nullptr;  // a multisampled target, resolved at the end
  int width = window_width, height = window_height;
  if (camera.target) {
    auto* t = im.targets.get(camera.target->index, camera.target->generation);
    if (!t) return std::unexpected(std::string("camera renders into a removed render target"));
    fbo = t->msaa_fbo ? t->msaa_fbo : t->fbo;
    if (t->msaa_fbo) resolve = t;
    width = int(t->width);
    height = int(t->height);
  } else if (width <= 0 || height <= 0) {
    return std::unexpected(fmt::format("window size {}x{} is empty", width, height));
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
      return std::unexpected(std::string("no window to draw into (a headless context)"));
    im.window_height = height;
  }
  float aspect = float(width) / float(height);
  Mat4 vp = camera.projection_matrix(aspect) * camera.view();

  Mat4 light_vp;
  bool has_shadow = false;
  // A view with nothing that casts a shadow (a depth camera's layer) skips the shadow pass.
  const bool casters = std::any_of(scene.meshes.begin(), scene.meshes.end(), [&](const auto& m) {
    return m.casts_shadows && (m.layers & camera.layers);
  });
  // A size past the limit is refused whether or not this view draws the shadows.
  if (scene.sun && scene.sun->shadows) {
    const std::uint32_t size = scene.sun->shadow_map_size;
    if (auto ok = check_image_size(size, size, "shadow map"); !ok) return ok;
  }
  if (scene.sun && scene.sun->shadows && casters && im.reads_shadows(scene, camera)) {
    const auto& sun = *scene.sun;
    if (auto ok = im.ensure_shadow_map(sun.shadow_map_size); !ok) return ok;
    light_vp = fitted_shadow_projection(sun, camera, aspect);
    im.draw_shadow(scene, camera, light_vp);
    has_shadow = true;
  }

  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  if (fbo == 0) glDrawBuffer(GL_BACK);
  glViewport(0, 0, width, height);
  glDisable(GL_SCISSOR_TEST);
  glDepthMask(GL_TRUE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (camera.clear != ClearMode::None) {
    Color c = camera.clear == ClearMode::Custom ? camera.clear_color : scene.clear_color;
    glClearColor(linear_to_srgb(c.r), linear_to_srgb(c.g), linear_to_srgb(c.b), c.a);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // The passes in order: the hidden meshes found first (in a multisampled view), then the sky,
  // the meshes with the grids between opaque and blended ones, and the marks over them. What
  // the first finds goes to the others as `hidden`.
  const HiddenMeshes* hidden = im.collect_meshes(scene, camera, vp, resolve ? resolve->samples : 1);
  if (scene.sky && camera.sky) {
    // Below its horizon a ground covers every pixel that nothing nearer does.
    std::optional<Vec3> open_sky;
    if (camera.clear != ClearMode::None)
      for (const auto& g : scene.grids)
        if ((g.layers & camera.layers) && g.ground) {
          open_sky = -ground_side(grid_rays(camera, aspect, g.transform.inverse()));
          break;
        }
    // Only where the meshes leave it showing, when a depth pass of them has run.
    std::vector<PixelRect> open;
    if (hidden) open = open_parts(hidden->cover);
    im.draw_sky(*scene.sky, camera, aspect, image_part(open_sky, width, height, kHorizonMargin),
                hidden ? &open : nullptr);
  }
  im.draw_meshes(scene, camera, vp, light_vp, has_shadow, width, height, hidden);
  if (camera.gizmos) im.draw_outlines(scene, camera, vp, width, height);
  if (camera.gizmos && (camera.layers & kDefaultLayers)) im.draw_lines(scene, vp);
  if (!camera.target) im.draw_overlays(scene, width, height);
  if (resolve) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, resolve->msaa_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve->fbo);
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    resolve->depth_resolved = false;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  glBindVertexArray(0);
  glUseProgram(0);
  return {};
}

}  // namespace render
