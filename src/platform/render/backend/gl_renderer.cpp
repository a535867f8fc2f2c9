// The renderer on OpenGL 3.3 core, its context and resources: programs, meshes, textures,
// materials and render targets. Back-end file, like the passes and read-back beside it.

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/render/asset_path.hpp"
#include "platform/render/backend/builtin_shaders.hpp"
#include "platform/render/backend/gl_renderer_impl.hpp"
#include "platform/render/context.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/log.hpp"

namespace render {

namespace {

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

}  // namespace

std::string ShaderError::message() const {
  return fmt::format("shader `{}` failed: {}", file, log);
}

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
std::string grid_fragment_source(bool ground) {
  return std::string("#version 330 core\n") + (ground ? "#define GROUND\n" : "") +
         std::string(backend::builtin_shader("srgb.glsl")) +
         std::string(backend::builtin_shader("lighting.glsl")) + "\n#line 1\n" +
         std::string(backend::builtin_shader("grid_fragment.glsl"));
}

// Without a texture (UNTEXTURED) the look-up goes: the software rasteriser runs both sides of a
// branch whatever the uniform says.
std::string standard_fragment_source(bool untextured) {
  return material_prelude() + (untextured ? "#define UNTEXTURED\n" : "") + "\n#line 1\n" +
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
                              {&untextured, "standard_vertex.glsl", "standard_fragment.glsl"},
                              {&shadow, "shadow_vertex.glsl", "shadow_fragment.glsl"},
                              {&line, "line_vertex.glsl", "line_fragment.glsl"},
                              {&outline, "outline_vertex.glsl", "outline_fragment.glsl"},
                              {&grid, "grid_vertex.glsl", "grid_fragment.glsl"},
                              {&ground, "grid_vertex.glsl", "grid_fragment.glsl"},
                              {&overlay, "overlay_vertex.glsl", "overlay_fragment.glsl"},
                              {&sky, "sky_vertex.glsl", "sky_fragment.glsl"},
                              {&sky_table_program, "sky_lut_vertex.glsl", "sky_lut_fragment.glsl"},
                              {&nearest_item, "cover_vertex.glsl", "cover_fragment.glsl"},
                              {&sample_gather, "sample_gather_vertex.glsl",
                               "sample_gather_fragment.glsl"}};
  for (const auto& b : builtins) {
    std::string fragment = b.program == &standard     ? standard_fragment_source(false)
                           : b.program == &untextured ? standard_fragment_source(true)
                           : b.program == &grid       ? grid_fragment_source(false)
                           : b.program == &ground     ? grid_fragment_source(true)
                                                      : plain_fragment_source(b.fragment);
    auto p = builtin_program(b.vertex, b.fragment, fragment);
    if (!p) return std::unexpected(p.error());
    *b.program = std::move(*p);
  }
  bind_material_samplers(standard);
  bind_material_samplers(untextured);
  for (GlProgram* p : {&grid, &ground}) {
    glUseProgram(p->id());
    glUniform1i(p->loc("u_shadow_map"), kShadowUnit);
  }
  glUseProgram(overlay.id());
  glUniform1i(overlay.loc("u_texture0"), 0);
  glUseProgram(sample_gather.id());
  glUniform1i(sample_gather.loc("u_items"), 0);
  glUniform1i(sample_gather.loc("u_depth"), 1);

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
  software_rasteriser = info.renderer.find("llvmpipe") != std::string::npos ||
                        info.renderer.find("softpipe") != std::string::npos;
  return {};
}

Renderer::Impl::~Impl() {
  for (auto& p : pending) {
    if (p.fence) glDeleteSync(p.fence);
    glDeleteBuffers(1, &p.pbo);
  }
  for (auto& p : free_pbos) glDeleteBuffers(1, &p.id);
  if (cull_fbo) glDeleteFramebuffers(1, &cull_fbo);
  if (cull_depth) glDeleteTextures(1, &cull_depth);
  if (cull_items) glDeleteTextures(1, &cull_items);
  if (gather_fbo) glDeleteFramebuffers(1, &gather_fbo);
  if (gather_items) glDeleteRenderbuffers(1, &gather_items);
  if (gather_depth) glDeleteRenderbuffers(1, &gather_depth);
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
  gm.lo = gm.hi = mesh.positions[0];
  for (const Vec3& p : mesh.positions) {
    gm.lo = {std::min(gm.lo.x, p.x), std::min(gm.lo.y, p.y), std::min(gm.lo.z, p.z)};
    gm.hi = {std::max(gm.hi.x, p.x), std::max(gm.hi.y, p.y), std::max(gm.hi.z, p.z)};
  }
  glBindVertexArray(0);
  auto key = impl_->meshes.insert(gm);
  return MeshHandle{key.index, key.generation};
}

std::size_t Renderer::mesh_count() const { return impl_->meshes.size(); }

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
      auto key = impl_->materials.insert({plain, &impl_->untextured});
      ShaderError e = program.error();
      e.fallback = {key.index, key.generation};
      log_to(kTarget, spdlog::level::err, e.message());
      return std::unexpected(std::move(e));
    }
    auto key = impl_->materials.insert({material, *program});
    return MaterialHandle{key.index, key.generation};
  }
  auto key = impl_->materials.insert({material, impl_->standard_program(material)});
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
      *m = {plain, &impl_->untextured};
      ShaderError e = program.error();
      e.fallback = h;
      log_to(kTarget, spdlog::level::err, e.message());
      return std::unexpected(std::move(e));
    }
    *m = {material, *program};
    return {};
  }
  *m = {material, impl_->standard_program(material)};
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
  const GLsizei samples =
      GLsizei(std::min<std::uint32_t>(desc.samples, std::uint32_t(max_samples)));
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
      // The driver may give more samples than asked for; a pass that must meet the same samples
      // asks for as many.
      GLint given = samples;
      glBindRenderbuffer(GL_RENDERBUFFER, t.msaa_depth);
      glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &given);
      glBindRenderbuffer(GL_RENDERBUFFER, 0);
      t.samples = std::uint32_t(std::max<GLint>(given, samples));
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

void report_rendering_unavailable(const std::string& reason) {
  static std::once_flag once;
  std::call_once(once, [&] {
    log_to(kTarget, spdlog::level::warn, fmt::format("rendering is unavailable: {}", reason));
  });
}

}  // namespace render
