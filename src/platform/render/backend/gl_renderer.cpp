// The renderer on OpenGL 3.3 core. Back-end file: the only place that draws.

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <unordered_map>

#include "platform/render/asset_path.hpp"
#include "platform/render/backend/builtin_shaders.hpp"
#include "platform/render/backend/gl_program.hpp"
#include "platform/render/context.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/log.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/slot_map.hpp"

namespace render {

using backend::GlProgram;

namespace {

constexpr const char* kTarget = "vastrel_sim::render::renderer";
constexpr GLint kShadowUnit = 4;
constexpr int kMaxMaterialTextures = 4;
constexpr int kMaxMaterialParams = 8;

struct GpuMesh {
  GLuint vao = 0, vbo = 0, ebo = 0;
  GLsizei count = 0;
  bool indexed = false;
  std::uint32_t triangles = 0;
};

struct GpuTexture {
  GLuint id = 0;
  std::uint32_t width = 0, height = 0;
  bool owned = true;  // false for a render target's colour texture
};

struct GpuMaterial {
  Material material;
  GlProgram* program = nullptr;  // owned by the renderer's program cache
};

struct GpuTarget {
  GLuint fbo = 0, color = 0, depth = 0;
  // The multisampled buffers drawn into, resolved into the above; 0 without multisampling.
  GLuint msaa_fbo = 0, msaa_color = 0, msaa_depth = 0;
  std::uint32_t samples = 1;
  std::uint32_t width = 0, height = 0;
  std::optional<TextureHandle> texture;
};

struct PendingReadback {
  GLuint pbo = 0;
  GLsync fence = nullptr;
  std::uint32_t width = 0, height = 0;
  ReadbackKind kind = ReadbackKind::Color;
  FrameSender sender;
};

struct DrawItem {
  const MeshInstance* inst;
  GpuMesh* mesh;
  GpuMaterial* material;
  float distance;  // of the object's origin from the camera
  bool blend;
};

// Per instance: the model matrix (16 floats) and the normal matrix (9).
constexpr int kInstanceFloats = 25;

struct Pbo {
  GLuint id = 0;
  std::size_t size = 0;
};

GLint gl_address(AddressMode m) {
  switch (m) {
    case AddressMode::Repeat:
      return GL_REPEAT;
    case AddressMode::ClampToEdge:
      return GL_CLAMP_TO_EDGE;
    case AddressMode::MirroredRepeat:
      return GL_MIRRORED_REPEAT;
  }
  return GL_REPEAT;
}

void set_mat4(GLint loc, const Mat4& m) {
  if (loc >= 0) glUniformMatrix4fv(loc, 1, GL_FALSE, m.m.data());
}

// The sky's own axes: up from the planet's centre through the viewer, and the horizontal
// directions towards the sun's azimuth and across it.
struct SkyFrame {
  Vec3 up, toward, side;
};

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

// The light's projection fitted to the camera that draws: a sphere around the view's part nearer
// than twice the shadow extent, so that the shadowed area moves and turns with the view. The
// sphere's size does not change with the pose, and its centre moves in whole shadow texels, so
// shadows neither swim nor shimmer as the view follows a vehicle.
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

}  // namespace

std::string ShaderError::message() const {
  return fmt::format("shader `{}` failed: {}", file, log);
}

struct Renderer::Impl {
  RendererConfig config;
  RendererInfo info;
  SlotMap<GpuMesh> meshes;
  SlotMap<GpuTexture> textures;
  SlotMap<GpuMaterial> materials;
  SlotMap<GpuTarget> targets;
  GlProgram standard, shadow, line, outline, grid, overlay, sky, sky_table_program;
  // The sky's colour by elevation and azimuth from the sun, for the model it was made from.
  GLuint sky_table = 0, sky_table_fbo = 0;
  std::optional<SkyModel> sky_table_model;
  std::map<std::string, GlProgram> custom_programs;  // by shader path
  GLuint white_texture = 0, dummy_shadow = 0;
  // Render-target colour textures hold sRGB bytes that the UI shows as they are; the renderer
  // samples them through this sampler, which decodes them to linear (EXT_texture_sRGB_decode).
  GLuint decode_sampler = 0;
  GLuint shadow_fbo = 0, shadow_map = 0;
  std::uint32_t shadow_size = 0;
  GLuint line_vao = 0, line_vbo = 0, quad_vao = 0, quad_vbo = 0;
  std::vector<PendingReadback> pending;
  std::vector<Pbo> free_pbos;
  FrameStats stats;
  GLuint instance_vbo = 0;
  std::vector<float> instance_data;  // reused from frame to frame
  std::vector<DrawItem> items;
  int window_height = 0;  // of the last frame drawn into the window

  ~Impl();
  std::expected<void, std::string> init();
  std::expected<GlProgram*, ShaderError> custom_program(const CustomMaterial& m);
  std::expected<void, std::string> ensure_shadow_map(std::uint32_t size);
  void draw_meshes(const Scene& scene, const Camera& camera, const Mat4& view_projection,
                   const Mat4& light_view_projection, bool has_shadow, float aspect);
  void bind_material(GlProgram& program, const Material& material);
  void upload_instances(std::span<const DrawItem> items);
  void draw_instanced(const GpuMesh& mesh, std::size_t first, std::size_t count);
  void draw_shadow(const Scene& scene, const Camera& camera, const Mat4& light_vp);
  // Grids with a ground come before the meshes; the others after the opaque meshes and before
  // the blended ones, so that glass shows the grid behind it.
  void draw_grids(const Scene& scene, const Camera& camera, const Mat4& view_projection,
                  float aspect, const Mat4& light_view_projection, bool has_shadow,
                  bool with_ground);
  void set_lighting(GlProgram& program, const Scene& scene, const Camera& camera,
                    const Mat4& light_view_projection, bool has_shadow);
  void draw_sky(const SkyModel& model, const Camera& camera, float aspect);
  void update_sky_table(const SkyModel& model, const SkyFrame& frame);
  void draw_lines(const Scene& scene, const Mat4& view_projection);
  void draw_outlines(const Scene& scene, const Camera& camera, const Mat4& view_projection,
                     int width, int height);
  void draw_overlays(const Scene& scene, int width, int height);
  void publish(PendingReadback& p);
  Pbo take_pbo(std::size_t size);
};

namespace {

// Fragment shaders other than materials' get the version line and the colour helpers in front.
std::string plain_fragment_source(const char* name) {
  return std::string("#version 330 core\n") + std::string(backend::builtin_shader("srgb.glsl")) +
         "\n#line 1\n" + std::string(backend::builtin_shader(name));
}

std::string material_prelude() {
  return std::string("#version 330 core\n") + std::string(backend::builtin_shader("srgb.glsl")) +
         std::string(backend::builtin_shader("lighting.glsl")) +
         std::string(backend::builtin_shader("material_prelude.glsl"));
}

// The ground shares the materials' lighting.
std::string grid_fragment_source() {
  return std::string("#version 330 core\n") + std::string(backend::builtin_shader("srgb.glsl")) +
         std::string(backend::builtin_shader("lighting.glsl")) + "\n#line 1\n" +
         std::string(backend::builtin_shader("grid_fragment.glsl"));
}

std::string standard_fragment_source() {
  return material_prelude() + "\n#line 1\n" +
         std::string(backend::builtin_shader("standard_fragment.glsl")) + "\n" +
         std::string(backend::builtin_shader("material_epilogue.glsl"));
}

std::expected<backend::GlProgram, std::string> builtin_program(const char* vertex,
                                                               const char* fragment,
                                                               const std::string& fragment_text) {
  auto p = backend::link_program(backend::builtin_shader(vertex),
                                 fmt::format("shaders/builtin/{}", vertex), fragment_text,
                                 fmt::format("shaders/builtin/{}", fragment));
  if (!p)
    return std::unexpected(fmt::format("shader `{}` failed: {}", p.error().file, p.error().log));
  return std::move(*p);
}

void bind_material_samplers(backend::GlProgram& p) {
  glUseProgram(p.id());
  const char* names[] = {"u_texture0", "u_texture1", "u_texture2", "u_texture3"};
  for (int i = 0; i < kMaxMaterialTextures; ++i)
    if (GLint l = p.loc(names[i]); l >= 0) glUniform1i(l, i);
  if (GLint l = p.loc("u_shadow_map"); l >= 0) glUniform1i(l, kShadowUnit);
}

}  // namespace

std::expected<void, std::string> Renderer::Impl::init() {
  struct Builtin {
    GlProgram* program;
    const char* vertex;
    const char* fragment;
  };
  const Builtin builtins[] = {{&standard, "standard_vertex.glsl", "standard_fragment.glsl"},
                              {&shadow, "shadow_vertex.glsl", "shadow_fragment.glsl"},
                              {&line, "line_vertex.glsl", "line_fragment.glsl"},
                              {&outline, "outline_vertex.glsl", "outline_fragment.glsl"},
                              {&grid, "grid_vertex.glsl", "grid_fragment.glsl"},
                              {&overlay, "overlay_vertex.glsl", "overlay_fragment.glsl"},
                              {&sky, "sky_vertex.glsl", "sky_fragment.glsl"},
                              {&sky_table_program, "sky_lut_vertex.glsl", "sky_lut_fragment.glsl"}};
  for (const auto& b : builtins) {
    std::string fragment = b.program == &standard ? standard_fragment_source()
                           : b.program == &grid   ? grid_fragment_source()
                                                  : plain_fragment_source(b.fragment);
    auto p = builtin_program(b.vertex, b.fragment, fragment);
    if (!p) return std::unexpected(p.error());
    *b.program = std::move(*p);
  }
  bind_material_samplers(standard);
  glUseProgram(grid.id());
  glUniform1i(grid.loc("u_shadow_map"), kShadowUnit);
  glUseProgram(overlay.id());
  glUniform1i(overlay.loc("u_texture0"), 0);

  const std::uint8_t white[4] = {255, 255, 255, 255};
  glGenTextures(1, &white_texture);
  glBindTexture(GL_TEXTURE_2D, white_texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // A shadow sampler must always see a depth texture, even when no light casts shadows.
  const float one = 1.0f;
  glGenTextures(1, &dummy_shadow);
  glBindTexture(GL_TEXTURE_2D, dummy_shadow);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 1, 1, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
               &one);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);

  if (epoxy_has_gl_extension("GL_EXT_texture_sRGB_decode")) {
    glGenSamplers(1, &decode_sampler);
    glSamplerParameteri(decode_sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(decode_sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(decode_sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(decode_sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(decode_sampler, GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT);
  }

  glGenBuffers(1, &instance_vbo);
  glGenVertexArrays(1, &line_vao);
  glGenBuffers(1, &line_vbo);
  glBindVertexArray(line_vao);
  glBindBuffer(GL_ARRAY_BUFFER, line_vbo);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 7 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 7 * sizeof(float),
                        reinterpret_cast<void*>(3 * sizeof(float)));

  const float quad[] = {0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1};
  glGenVertexArrays(1, &quad_vao);
  glGenBuffers(1, &quad_vbo);
  glBindVertexArray(quad_vao);
  glBindBuffer(GL_ARRAY_BUFFER, quad_vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 2 * sizeof(float), nullptr);
  glBindVertexArray(0);

  const char* vendor = reinterpret_cast<const char*>(glGetString(GL_VENDOR));
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  info = {vendor ? vendor : "", renderer ? renderer : "", version ? version : ""};
  return {};
}

Renderer::Impl::~Impl() {
  for (auto& p : pending) {
    if (p.fence) glDeleteSync(p.fence);
    glDeleteBuffers(1, &p.pbo);
  }
  for (auto& p : free_pbos) glDeleteBuffers(1, &p.id);
  meshes.for_each([](GpuMesh& m) {
    glDeleteVertexArrays(1, &m.vao);
    glDeleteBuffers(1, &m.vbo);
    if (m.ebo) glDeleteBuffers(1, &m.ebo);
  });
  textures.for_each([](GpuTexture& t) {
    if (t.owned) glDeleteTextures(1, &t.id);
  });
  targets.for_each([](GpuTarget& t) {
    glDeleteFramebuffers(1, &t.fbo);
    glDeleteTextures(1, &t.color);
    glDeleteTextures(1, &t.depth);
  });
  if (shadow_fbo) glDeleteFramebuffers(1, &shadow_fbo);
  if (shadow_map) glDeleteTextures(1, &shadow_map);
  if (decode_sampler) glDeleteSamplers(1, &decode_sampler);
  if (sky_table_fbo) glDeleteFramebuffers(1, &sky_table_fbo);
  if (sky_table) glDeleteTextures(1, &sky_table);
  GLuint tex[] = {white_texture, dummy_shadow};
  glDeleteTextures(2, tex);
  GLuint vaos[] = {line_vao, quad_vao};
  glDeleteVertexArrays(2, vaos);
  GLuint vbos[] = {line_vbo, quad_vbo, instance_vbo};
  glDeleteBuffers(3, vbos);
}

std::expected<std::unique_ptr<Renderer>, std::string> Renderer::create(GraphicsContext& context,
                                                                       RendererConfig config) {
  if (auto ok = context.make_current(); !ok) return std::unexpected(ok.error());
  if (!epoxy_is_desktop_gl() || epoxy_gl_version() < 33)
    return std::unexpected(
        fmt::format("OpenGL 3.3 core is needed, the context has {}", epoxy_gl_version()));
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  if (auto ok = impl->init(); !ok) return std::unexpected(ok.error());
  log_to(kTarget, spdlog::level::info,
         fmt::format("renderer on {} ({})", impl->info.renderer, impl->info.version));
  return std::unique_ptr<Renderer>(new Renderer(std::move(impl)));
}

Renderer::Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Renderer::~Renderer() = default;

RendererInfo Renderer::info() const { return impl_->info; }
const FrameStats& Renderer::last_stats() const { return impl_->stats; }

std::expected<MeshHandle, std::string> Renderer::add_mesh(const MeshData& mesh) {
  if (auto ok = mesh.validate(); !ok) return std::unexpected(ok.error());
  if (mesh.positions.empty()) return std::unexpected(std::string("mesh has no positions"));
  std::size_t n = mesh.positions.size();
  // Interleaved: position, normal, uv, colour. Missing attributes get neutral values.
  std::vector<float> data;
  data.reserve(n * 12);
  for (std::size_t i = 0; i < n; ++i) {
    auto p = mesh.positions[i];
    auto nm = mesh.normals.empty() ? Vec3{0, 1, 0} : mesh.normals[i];
    auto uv = mesh.uvs.empty() ? Vec2{} : mesh.uvs[i];
    auto c = mesh.colors.empty() ? Vec4{1, 1, 1, 1} : mesh.colors[i];
    data.insert(data.end(), {p.x, p.y, p.z, nm.x, nm.y, nm.z, uv.x, uv.y, c.x, c.y, c.z, c.w});
  }
  GpuMesh gm;
  glGenVertexArrays(1, &gm.vao);
  glBindVertexArray(gm.vao);
  glGenBuffers(1, &gm.vbo);
  glBindBuffer(GL_ARRAY_BUFFER, gm.vbo);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(data.size() * sizeof(float)), data.data(),
               GL_STATIC_DRAW);
  const GLsizei stride = 12 * sizeof(float);
  const int sizes[] = {3, 3, 2, 4};
  std::size_t offset = 0;
  for (int a = 0; a < 4; ++a) {
    glEnableVertexAttribArray(a);
    glVertexAttribPointer(a, sizes[a], GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<void*>(offset * sizeof(float)));
    offset += std::size_t(sizes[a]);
  }
  if (!mesh.indices.empty()) {
    glGenBuffers(1, &gm.ebo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gm.ebo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * sizeof(std::uint32_t)),
                 mesh.indices.data(), GL_STATIC_DRAW);
    gm.indexed = true;
    gm.count = GLsizei(mesh.indices.size());
  } else {
    gm.count = GLsizei(n);
  }
  gm.triangles = std::uint32_t(mesh.triangle_count());
  glBindVertexArray(0);
  auto key = impl_->meshes.insert(gm);
  return MeshHandle{key.index, key.generation};
}

void Renderer::remove_mesh(MeshHandle h) {
  if (auto m = impl_->meshes.remove(h.index, h.generation)) {
    glDeleteVertexArrays(1, &m->vao);
    glDeleteBuffers(1, &m->vbo);
    if (m->ebo) glDeleteBuffers(1, &m->ebo);
  }
}

std::expected<TextureHandle, std::string> Renderer::add_texture(const Image& image,
                                                                TextureSettings settings) {
  if (auto ok = check_image_size(image.width, image.height, "texture"); !ok)
    return std::unexpected(ok.error());
  if (image.format != PixelFormat::Rgba8)
    return std::unexpected(std::string("textures must be RGBA8 images"));
  if (image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return std::unexpected(fmt::format("texture data has {} bytes for {}x{} RGBA pixels",
                                       image.pixels.size(), image.width, image.height));
  GpuTexture t{0, image.width, image.height, true};
  glGenTextures(1, &t.id);
  glBindTexture(GL_TEXTURE_2D, t.id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Image rows are top first; OpenGL's first row is v = 0, which glTF's UVs put at the top.
  glTexImage2D(GL_TEXTURE_2D, 0, settings.srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, GLsizei(image.width),
               GLsizei(image.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, gl_address(settings.address_u));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, gl_address(settings.address_v));
  bool linear = settings.filter == Filter::Linear;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  if (settings.mipmaps) {
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
  } else {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  }
  auto key = impl_->textures.insert(t);
  return TextureHandle{key.index, key.generation};
}

void Renderer::remove_texture(TextureHandle h) {
  auto* t = impl_->textures.get(h.index, h.generation);
  if (!t || !t->owned) return;  // a target's texture goes with its target
  glDeleteTextures(1, &t->id);
  impl_->textures.remove(h.index, h.generation);
}

std::uint32_t Renderer::native_texture(TextureHandle h) const {
  auto* t = impl_->textures.get(h.index, h.generation);
  return t ? t->id : 0;
}

std::expected<GlProgram*, ShaderError> Renderer::Impl::custom_program(const CustomMaterial& m) {
  if (auto it = custom_programs.find(m.fragment_shader); it != custom_programs.end())
    return &it->second;
  auto fail = [&](std::string log) {
    return std::unexpected(ShaderError{m.fragment_shader, std::move(log), {}});
  };
  auto path = resolve_asset_path(config.asset_root, m.fragment_shader);
  if (!path) return fail(path.error());
  auto bytes = read_file_bytes(*path, 1 << 20);
  if (!bytes) return fail(bytes.error());
  std::string source(bytes->begin(), bytes->end());
  // The prelude carries the version line; a file's own becomes an empty line.
  if (auto pos = source.find("#version"); pos != std::string::npos) {
    auto end = source.find('\n', pos);
    source.replace(pos, (end == std::string::npos ? source.size() : end) - pos, "");
  }
  std::string fragment = material_prelude() + "\n#line 1\n" + source + "\n" +
                         std::string(backend::builtin_shader("material_epilogue.glsl"));
  auto p =
      backend::link_program(backend::builtin_shader("standard_vertex.glsl"),
                            "shaders/builtin/standard_vertex.glsl", fragment, m.fragment_shader);
  if (!p) return fail(p.error().log);
  bind_material_samplers(*p);
  auto [it, inserted] = custom_programs.emplace(m.fragment_shader, std::move(*p));
  return &it->second;
}

std::expected<MaterialHandle, ShaderError> Renderer::add_material(const Material& material) {
  if (auto* c = std::get_if<CustomMaterial>(&material)) {
    auto program = impl_->custom_program(*c);
    if (!program) {
      StandardMaterial plain;
      plain.base_color = c->base_color;
      plain.double_sided = c->double_sided;
      auto key = impl_->materials.insert({plain, &impl_->standard});
      ShaderError e = program.error();
      e.fallback = {key.index, key.generation};
      log_to(kTarget, spdlog::level::err, e.message());
      return std::unexpected(std::move(e));
    }
    auto key = impl_->materials.insert({material, *program});
    return MaterialHandle{key.index, key.generation};
  }
  auto key = impl_->materials.insert({material, &impl_->standard});
  return MaterialHandle{key.index, key.generation};
}

std::expected<void, ShaderError> Renderer::update_material(MaterialHandle h,
                                                           const Material& material) {
  auto* m = impl_->materials.get(h.index, h.generation);
  if (!m) return std::unexpected(ShaderError{"", "no such material", h});
  if (auto* c = std::get_if<CustomMaterial>(&material)) {
    auto program = impl_->custom_program(*c);
    if (!program) {
      StandardMaterial plain;
      plain.base_color = c->base_color;
      *m = {plain, &impl_->standard};
      ShaderError e = program.error();
      e.fallback = h;
      log_to(kTarget, spdlog::level::err, e.message());
      return std::unexpected(std::move(e));
    }
    *m = {material, *program};
    return {};
  }
  *m = {material, &impl_->standard};
  return {};
}

void Renderer::remove_material(MaterialHandle h) { impl_->materials.remove(h.index, h.generation); }

std::expected<RenderTargetHandle, std::string> Renderer::create_render_target(
    RenderTargetDesc desc) {
  if (auto ok = check_image_size(desc.width, desc.height, "render target"); !ok)
    return std::unexpected(ok.error());
  GpuTarget t;
  t.width = desc.width;
  t.height = desc.height;
  // The colour texture holds sRGB bytes (shaders encode); sampling it decodes to linear.
  glGenTextures(1, &t.color);
  glBindTexture(GL_TEXTURE_2D, t.color);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, GLsizei(t.width), GLsizei(t.height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (impl_->decode_sampler)
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT);
  glGenTextures(1, &t.depth);
  glBindTexture(GL_TEXTURE_2D, t.depth);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, GLsizei(t.width), GLsizei(t.height), 0,
               GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glGenFramebuffers(1, &t.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.color, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, t.depth, 0);
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    glDeleteFramebuffers(1, &t.fbo);
    glDeleteTextures(1, &t.color);
    glDeleteTextures(1, &t.depth);
    return std::unexpected(fmt::format("render target {}x{} is incomplete (status 0x{:x})", t.width,
                                       t.height, status));
  }
  GLint max_samples = 1;
  glGetIntegerv(GL_MAX_SAMPLES, &max_samples);
  const GLsizei samples = GLsizei(std::min<std::uint32_t>(desc.samples, std::uint32_t(max_samples)));
  if (samples > 1) {
    glGenRenderbuffers(1, &t.msaa_color);
    glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_color);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_SRGB8_ALPHA8, GLsizei(t.width),
                                     GLsizei(t.height));
    glGenRenderbuffers(1, &t.msaa_depth);
    glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_depth);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT32F,
                                     GLsizei(t.width), GLsizei(t.height));
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &t.msaa_fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, t.msaa_fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, t.msaa_color);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, t.msaa_depth);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (complete) {
      t.samples = std::uint32_t(samples);
    } else {  // drawn without multisampling instead
      glDeleteFramebuffers(1, &t.msaa_fbo);
      glDeleteRenderbuffers(1, &t.msaa_color);
      glDeleteRenderbuffers(1, &t.msaa_depth);
      t.msaa_fbo = t.msaa_color = t.msaa_depth = 0;
    }
  }
  auto key = impl_->targets.insert(t);
  return RenderTargetHandle{key.index, key.generation};
}

void Renderer::remove_render_target(RenderTargetHandle h) {
  auto t = impl_->targets.remove(h.index, h.generation);
  if (!t) return;
  if (t->texture) impl_->textures.remove(t->texture->index, t->texture->generation);
  glDeleteFramebuffers(1, &t->fbo);
  glDeleteTextures(1, &t->color);
  glDeleteTextures(1, &t->depth);
  if (t->msaa_fbo) {
    glDeleteFramebuffers(1, &t->msaa_fbo);
    glDeleteRenderbuffers(1, &t->msaa_color);
    glDeleteRenderbuffers(1, &t->msaa_depth);
  }
}

std::expected<RenderTargetDesc, std::string> Renderer::render_target_size(
    RenderTargetHandle h) const {
  auto* t = impl_->targets.get(h.index, h.generation);
  if (!t) return std::unexpected(std::string("no such render target"));
  return RenderTargetDesc{t->width, t->height, t->samples};
}

std::expected<TextureHandle, std::string> Renderer::render_target_texture(RenderTargetHandle h) {
  auto* t = impl_->targets.get(h.index, h.generation);
  if (!t) return std::unexpected(std::string("no such render target"));
  if (!t->texture) {
    auto key = impl_->textures.insert({t->color, t->width, t->height, false});
    t->texture = TextureHandle{key.index, key.generation};
  }
  return *t->texture;
}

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
  return {};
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

void Renderer::Impl::draw_shadow(const Scene& scene, const Camera& camera, const Mat4& light_vp) {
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
  // Coplanar layers (ground, road, marking) win by a few depth steps, also at grazing angles.
  const int layer = std::visit([](const auto& m) { return m.depth_layer; }, material);
  if (layer > 0) {
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(-1.0f * float(layer), -2.0f * float(layer));
  } else {
    glDisable(GL_POLYGON_OFFSET_FILL);
  }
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

void Renderer::Impl::draw_meshes(const Scene& scene, const Camera& camera, const Mat4& vp,
                                 const Mat4& light_vp, bool has_shadow, float aspect) {
  Mat4 view = camera.view();
  Vec3 eye = camera.transform.translation_part();
  float near = 0, far = 0;
  if (auto* p = std::get_if<Perspective>(&camera.projection))
    near = p->near, far = p->far;
  else
    near = std::get<Orthographic>(camera.projection).near,
    far = std::get<Orthographic>(camera.projection).far;

  // Opaque objects grouped by program, material and mesh, so that each group is one instanced
  // draw; then blended ones from far to near.
  items.clear();
  std::size_t blended_from = 0;
  for (const auto& inst : scene.meshes) {
    if (!(inst.layers & camera.layers)) continue;
    auto* mesh = meshes.get(inst.mesh.index, inst.mesh.generation);
    const MaterialHandle shown =
        !camera.gizmos && inst.unpainted ? *inst.unpainted : inst.material;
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
      draw_grids(scene, camera, vp, aspect, light_vp, has_shadow, false);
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
    draw_instanced(*item.mesh, i, j - i);
    i = j;
  }
  if (blended_from == items.size())
    draw_grids(scene, camera, vp, aspect, light_vp, has_shadow, false);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
  glDisable(GL_POLYGON_OFFSET_FILL);
  for (int i = 0; i < kMaxMaterialTextures; ++i) glBindSampler(GLuint(i), 0);
  glActiveTexture(GL_TEXTURE0);
}

void Renderer::Impl::draw_grids(const Scene& scene, const Camera& camera, const Mat4& vp,
                                float aspect, const Mat4& light_vp, bool has_shadow,
                                bool with_ground) {
  const auto drawn = [&](const InfiniteGrid& g) {
    return (g.layers & camera.layers) && g.ground.has_value() == with_ground;
  };
  if (std::none_of(scene.grids.begin(), scene.grids.end(), drawn)) return;
  // Each pixel's view ray, affine in the image position: origin and direction at the centre and
  // their change per unit of x and y in normalised device coordinates, in world space.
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
  glUseProgram(grid.id());
  set_lighting(grid, scene, camera, light_vp, has_shadow);
  glActiveTexture(GL_TEXTURE0 + kShadowUnit);
  glBindTexture(GL_TEXTURE_2D, has_shadow ? shadow_map : dummy_shadow);
  glActiveTexture(GL_TEXTURE0);
  // The ground is opaque and writes its depth; lines alone blend over what is there.
  if (with_ground)
    glDisable(GL_BLEND);
  else
    glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(with_ground ? GL_TRUE : GL_FALSE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glBindVertexArray(quad_vao);
  for (const auto& g : scene.grids) {
    if (!drawn(g)) continue;
    glUniform1i(grid.loc("u_has_ground"), with_ground ? 1 : 0);
    if (g.ground) glUniform4f(grid.loc("u_ground_color"), g.ground->r, g.ground->g, g.ground->b, 1);
    const Mat4 grid_from_world = g.transform.inverse();
    std::array<Vec3, 3> o, d;
    o[0] = grid_from_world.transform_point(origin[0]);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) o[i] = grid_from_world.transform_vector(origin[i]);
      d[i] = grid_from_world.transform_vector(direction[i]);
    }
    glUniform3fv(grid.loc("u_ray_origin"), 3, &o[0].x);
    glUniform3fv(grid.loc("u_ray_direction"), 3, &d[0].x);
    set_mat4(grid.loc("u_view_projection"), vp);
    set_mat4(grid.loc("u_world_from_grid"), g.transform);
    // The lighting's camera position is in world space; the fade's in the grid's frame.
    const Vec3 eye = grid_from_world.transform_point(t.translation_part());
    glUniform3f(grid.loc("u_grid_camera_position"), eye.x, eye.y, eye.z);
    glUniform1f(grid.loc("u_fade_distance"), std::max(g.fade_distance, 1e-3f));
    glUniform1f(grid.loc("u_spacing"), std::max(g.spacing, 1e-6f));
    glUniform1f(grid.loc("u_major_every"), float(std::max(g.major_every, 1)));
    auto set_color = [&](const char* name, Color c) {
      glUniform4f(grid.loc(name), c.r, c.g, c.b, c.a);
    };
    set_color("u_x_axis_color", g.x_axis_color);
    set_color("u_z_axis_color", g.z_axis_color);
    set_color("u_minor_color", g.minor_line_color);
    set_color("u_major_color", g.major_line_color);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    ++stats.draw_calls;
  }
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

void Renderer::Impl::draw_sky(const SkyModel& model, const Camera& camera, float aspect) {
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
  glDrawArrays(GL_TRIANGLES, 0, 6);
  ++stats.draw_calls;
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
  const GpuTarget* resolve = nullptr;  // a multisampled target, resolved at the end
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
  if (scene.sun && scene.sun->shadows && casters) {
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
  if (scene.sky && camera.sky) im.draw_sky(*scene.sky, camera, aspect);
  im.draw_grids(scene, camera, vp, aspect, light_vp, has_shadow, true);
  im.draw_meshes(scene, camera, vp, light_vp, has_shadow, aspect);
  if (camera.gizmos) im.draw_outlines(scene, camera, vp, width, height);
  if (camera.gizmos && (camera.layers & kDefaultLayers)) im.draw_lines(scene, vp);
  if (!camera.target) im.draw_overlays(scene, width, height);
  if (resolve) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, resolve->msaa_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve->fbo);
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height,
                      GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  glBindVertexArray(0);
  glUseProgram(0);
  return {};
}

Pbo Renderer::Impl::take_pbo(std::size_t size) {
  for (auto it = free_pbos.begin(); it != free_pbos.end(); ++it)
    if (it->size == size) {
      Pbo p = *it;
      free_pbos.erase(it);
      return p;
    }
  Pbo p{0, size};
  if (!free_pbos.empty()) {  // reuse a buffer name of another size
    p.id = free_pbos.back().id;
    free_pbos.pop_back();
  } else {
    glGenBuffers(1, &p.id);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, p.id);
  glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_READ);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return p;
}

std::expected<void, std::string> Renderer::request_readback(RenderTargetHandle target,
                                                            ReadbackKind kind, FrameSender sender) {
  Impl& im = *impl_;
  auto* t = im.targets.get(target.index, target.generation);
  if (!t) return std::unexpected(std::string("read-back of a removed render target"));
  std::size_t size = std::size_t(t->width) * t->height * 4;
  Pbo pbo = im.take_pbo(size);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t->fbo);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo.id);
  if (kind == ReadbackKind::Color)
    glReadPixels(0, 0, GLsizei(t->width), GLsizei(t->height), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  else
    glReadPixels(0, 0, GLsizei(t->width), GLsizei(t->height), GL_DEPTH_COMPONENT, GL_FLOAT,
                 nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
  im.pending.push_back({pbo.id, fence, t->width, t->height, kind, std::move(sender)});
  return {};
}

void Renderer::Impl::publish(PendingReadback& p) {
  std::size_t row = std::size_t(p.width) * 4;
  std::size_t size = row * p.height;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, p.pbo);
  const auto* src = static_cast<const std::uint8_t*>(
      glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(size), GL_MAP_READ_BIT));
  if (src) {
    auto format = p.kind == ReadbackKind::Color ? PixelFormat::Rgba8 : PixelFormat::Depth32F;
    // OpenGL's rows start at the bottom; frames are top row first.
    p.sender.publish(p.width, p.height, format, [&](Image& image) {
      for (std::uint32_t y = 0; y < p.height; ++y)
        std::memcpy(image.pixels.data() + std::size_t(y) * row,
                    src + std::size_t(p.height - 1 - y) * row, row);
    });
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  } else {
    log_to(kTarget, spdlog::level::err, "failed to map a read-back buffer");
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glDeleteSync(p.fence);
  p.fence = nullptr;
  free_pbos.push_back({p.pbo, size});
}

std::size_t Renderer::poll_readbacks() {
  Impl& im = *impl_;
  std::size_t done = 0;
  // In request order; a later read-back never overtakes an earlier one of the same target.
  std::size_t i = 0;
  for (; i < im.pending.size(); ++i) {
    GLenum r = glClientWaitSync(im.pending[i].fence, 0, 0);
    if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) break;
    im.publish(im.pending[i]);
    ++done;
  }
  im.pending.erase(im.pending.begin(), im.pending.begin() + std::ptrdiff_t(i));
  return done;
}

std::size_t Renderer::wait_readbacks() {
  Impl& im = *impl_;
  std::size_t done = 0;
  for (auto& p : im.pending) {
    GLenum r;
    do {
      r = glClientWaitSync(p.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
    } while (r == GL_TIMEOUT_EXPIRED);
    if (r == GL_WAIT_FAILED) log_to(kTarget, spdlog::level::err, "waiting for a read-back failed");
    im.publish(p);
    ++done;
  }
  im.pending.clear();
  return done;
}

void Renderer::finish() { glFinish(); }

std::size_t Renderer::pending_readbacks() const { return impl_->pending.size(); }

std::expected<Image, std::string> Renderer::read_target(RenderTargetHandle target,
                                                        ReadbackKind kind) {
  auto [sender, receiver] = make_frame_channel();
  if (auto ok = request_readback(target, kind, std::move(sender)); !ok)
    return std::unexpected(ok.error());
  wait_readbacks();
  Image out;
  receiver.read([&](const Image& frame) { out = frame; });
  return out;
}

std::expected<Image, std::string> Renderer::read_window(int x, int y, int width, int height) {
  if (auto ok = check_image_size(width, height, "window read"); !ok)
    return std::unexpected(ok.error());
  int total_height = impl_->window_height;
  if (total_height <= 0)
    return std::unexpected(std::string("nothing was drawn into the window yet"));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  Image image{std::uint32_t(width), std::uint32_t(height), PixelFormat::Rgba8, {}};
  std::vector<std::uint8_t> rows(std::size_t(width) * height * 4);
  // The caller's y runs down from the top; OpenGL's up from the bottom of the framebuffer.
  glReadPixels(x, total_height - y - height, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  image.pixels.resize(rows.size());
  std::size_t row = std::size_t(width) * 4;
  for (int r = 0; r < height; ++r)
    std::memcpy(image.pixels.data() + std::size_t(r) * row,
                rows.data() + std::size_t(height - 1 - r) * row, row);
  return image;
}

void report_rendering_unavailable(const std::string& reason) {
  static std::once_flag once;
  std::call_once(once, [&] {
    log_to(kTarget, spdlog::level::warn, fmt::format("rendering is unavailable: {}", reason));
  });
}

}  // namespace render
