#pragma once
// The OpenGL renderer's own state, shared by its back-end files: resources, context and targets
// (gl_renderer.cpp), scene passes (gl_renderer_passes.cpp), the shadow pass
// (gl_renderer_shadow.cpp) and read-back (gl_renderer_readback.cpp). Back-end only.

#include <epoxy/gl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/render/backend/gl_program.hpp"
#include "platform/render/renderer.hpp"
#include "platform/render/slot_map.hpp"

namespace render {

namespace backend {

inline constexpr const char* kTarget = "vastrel_sim::render::renderer";
inline constexpr GLint kShadowUnit = 4;
inline constexpr int kMaxMaterialTextures = 4;
inline constexpr int kMaxMaterialParams = 8;

struct GpuMesh {
  GLuint vao = 0, vbo = 0, ebo = 0;
  GLsizei count = 0;
  bool indexed = false;
  std::uint32_t triangles = 0;
  Vec3 lo, hi;  // bounds of the positions, in the mesh's own frame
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
  std::uint32_t samples = 1;  // as the driver made them
  std::uint32_t width = 0, height = 0;
  std::optional<TextureHandle> texture;
  // Colour frames never read the depth, so a multisampled one is resolved when it is read.
  bool depth_resolved = true;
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
inline constexpr int kInstanceFloats = 25;

struct Pbo {
  GLuint id = 0;
  std::size_t size = 0;
};

inline void set_mat4(GLint loc, const Mat4& m) {
  if (loc >= 0) glUniformMatrix4fv(loc, 1, GL_FALSE, m.m.data());
}

// A convex polygon in normalised device coordinates, drawn as a triangle fan.
struct ScreenPolygon {
  std::array<Vec2, 5> corners{};
  int count = 0;
};

// Each pixel's view ray in a grid's frame, affine in the image position: origin and direction at
// the centre and their change per unit of x and y in normalised device coordinates.
struct GridRays {
  std::array<Vec3, 3> origin, direction;
};
GridRays grid_rays(const Camera& camera, float aspect, const Mat4& grid_from_world);
// Where the rays meet the grid's plane in front of the camera: a x + b y + c < 0 (the sign of
// the product of the rays' origin and direction heights, one of which is constant).
Vec3 ground_side(const GridRays& rays);
// The image cut to where a x + b y + c stays within `margin` pixels past its line; all of it
// without a cut.
ScreenPolygon image_part(std::optional<Vec3> cut, int width, int height, float margin);

// The sky's own axes: up from the planet's centre through the viewer, and the horizontal
// directions towards the sun's azimuth and across it.
struct SkyFrame {
  Vec3 up, toward, side;
};

// A rectangle of pixels in window coordinates (origin at the bottom left).
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The depth of the farthest of each pixel's samples of the opaque meshes, rows from the bottom;
// 1 where some sample has none.
struct DepthCover {
  int width = 0, height = 0;
  std::vector<float> depth;
};

// The parts of the image, in tiles merged into rectangles, where some sample of a pixel may be
// open: no opaque mesh there (`ground` empty), or the ground of depth plane `ground`
// (depth = dot(ground, (x, y, 1)) in normalised device coordinates) on the side `side` of its
// horizon not behind one, as the ground's fragment stage computes both for the pixel, less the
// depth step that stage takes off and with a margin for rounding. A pass drawn only there misses
// no sample where it would show.
std::vector<PixelRect> open_parts(const DepthCover& cover, std::optional<Vec3> ground = {},
                                  Vec3 side = {});

// What the pass that finds hidden meshes leaves, in a frame that ran it, for the passes after
// it: the depth that says where the sky and a ground can show, and for each opaque item kept
// the rectangle of pixels holding every sample where it is nearest, where it is drawn.
struct HiddenMeshes {
  DepthCover cover;
  std::vector<PixelRect> item_parts;
};

// The light's projection fitted to the camera that draws: a sphere around the view's part nearer
// than twice the shadow extent, so that the shadowed area moves and turns with the view. The
// sphere's size does not change with the pose, and its centre moves in whole shadow texels, so
// shadows neither swim nor shimmer as the view follows a vehicle.
Mat4 fitted_shadow_projection(const DirectionalLight& sun, const Camera& camera, float aspect);

}  // namespace backend

using namespace backend;

struct Renderer::Impl {
  RendererConfig config;
  RendererInfo info;
  SlotMap<GpuMesh> meshes;
  SlotMap<GpuTexture> textures;
  SlotMap<GpuMaterial> materials;
  SlotMap<GpuTarget> targets;
  // `grid` draws the lines alone, `ground` grids with their ground.
  // `untextured` is the standard material's for those without a texture; `nearest_item` writes
  // which opaque item is nearest at each sample, `sample_gather` each pixel's samples of that.
  GlProgram standard, untextured, shadow, line, outline, grid, ground, overlay, sky,
      sky_table_program, nearest_item, sample_gather;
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
  // What the shadow map holds now: the light's projection and each caster's mesh and place.
  // A frame that would draw the same again keeps it.
  struct ShadowCaster {
    MeshHandle mesh;
    std::array<float, 16> transform;
    bool operator==(const ShadowCaster&) const = default;
  };
  bool shadow_valid = false;
  Mat4 shadow_light_vp;
  std::vector<ShadowCaster> shadow_casters, next_shadow_casters;
  GLuint line_vao = 0, line_vbo = 0, quad_vao = 0, quad_vbo = 0;
  // The opaque meshes at the view's own samples: the depth and the nearest item at each sample
  // (multisampled textures), and each pixel's items and farthest depth gathered from them
  // (renderbuffers of one sample) to be read back.
  GLuint cull_fbo = 0, cull_depth = 0, cull_items = 0;
  GLuint gather_fbo = 0, gather_items = 0, gather_depth = 0;
  GLsizei cull_width = 0, cull_height = 0, cull_samples = 0;
  bool cull_complete = false;
  // The read-backs pay only on the software rasteriser, which shades the hidden fragments of a
  // multisampled target and has no pipeline for a read-back to stall.
  bool software_rasteriser = false;
  HiddenMeshes hidden;  // reused from frame to frame
  std::vector<std::uint64_t> sample_items;  // four 16-bit item numbers per pixel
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
  // The program of a standard material (given as a Material that holds one).
  GlProgram* standard_program(const Material& m) {
    return std::get<StandardMaterial>(m).base_color_texture ? &standard : &untextured;
  }
  std::expected<void, std::string> ensure_shadow_map(std::uint32_t size);
  // The frame's meshes in drawing order into `items`, the opaque ones first (`opaque_count` of
  // them), less those that others hide at every sample of a multisampled view (of `samples` per
  // pixel). Returns what that pass found for the passes after it, or none where it did not run.
  const HiddenMeshes* collect_meshes(const Scene& scene, const Camera& camera,
                                     const Mat4& view_projection, std::uint32_t samples);
  std::size_t opaque_count = 0;
  // The items with the grids between the opaque and the blended ones; with `hidden`, the sky and
  // ground only where it leaves them open and each opaque item within its part.
  void draw_meshes(const Scene& scene, const Camera& camera, const Mat4& view_projection,
                   const Mat4& light_view_projection, bool has_shadow, int width, int height,
                   const HiddenMeshes* hidden);
  // Draws the bound program's polygon of `count` corners where `parts` says, or everywhere
  // without them.
  void draw_fan_in(int count, const std::vector<PixelRect>* parts);
  // Drops the opaque items (the first `opaque` of `items`) that the others hide at each of the
  // view's `samples` per pixel, fills `hidden` and returns how many opaque items are left; none
  // where that pass cannot run (the driver's limits), which leaves every item.
  std::optional<std::size_t> drop_hidden(std::size_t opaque, const Mat4& view_projection, GLsizei samples);
  bool ensure_cull_targets(GLsizei width, GLsizei height, GLsizei samples);
  // Draws the opaque items [first, end), one mesh and material, each within its part.
  void draw_in_parts(const GpuMesh& mesh, std::size_t first, std::size_t end,
                     const std::vector<PixelRect>& parts);
  void bind_material(GlProgram& program, const Material& material);
  void upload_instances(std::span<const DrawItem> items);
  void draw_instanced(const GpuMesh& mesh, std::size_t first, std::size_t count);
  void draw_shadow(const Scene& scene, const Camera& camera, const Mat4& light_vp);
  bool reads_shadows(const Scene& scene, const Camera& camera);
  // Grids come after the opaque meshes, so that the depth test spares shading the ground they
  // hide, and before the blended ones, so that glass shows the grid behind it.
  void draw_grids(const Scene& scene, const Camera& camera, const Mat4& view_projection, int width,
                  int height, const Mat4& light_view_projection, bool has_shadow, bool with_ground,
                  const HiddenMeshes* hidden);
  void set_lighting(GlProgram& program, const Scene& scene, const Camera& camera,
                    const Mat4& light_view_projection, bool has_shadow);
  // `part`: where the sky can show, the image less what a ground covers.
  void draw_sky(const SkyModel& model, const Camera& camera, float aspect,
                const ScreenPolygon& part, const std::vector<PixelRect>* open);
  void update_sky_table(const SkyModel& model, const SkyFrame& frame);
  void draw_lines(const Scene& scene, const Mat4& view_projection);
  void draw_outlines(const Scene& scene, const Camera& camera, const Mat4& view_projection,
                     int width, int height);
  void draw_overlays(const Scene& scene, int width, int height);
  void publish(PendingReadback& p);
  Pbo take_pbo(std::size_t size);
};

}  // namespace render
