#pragma once
// What the renderer draws, as plain data: the caller builds a Scene each frame from its own world
// and hands it over with the cameras that look at it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/render/math.hpp"

namespace render {

// Linear RGBA.
struct Color {
  float r = 0, g = 0, b = 0, a = 1;
  // From sRGB components in [0, 1].
  static Color srgb(float r, float g, float b, float a = 1);
  static Color linear(float r, float g, float b, float a = 1) { return {r, g, b, a}; }
  bool operator==(const Color&) const = default;
};
float srgb_to_linear(float c);
float linear_to_srgb(float c);

// Generation-checked handles; a default handle names nothing.
template <typename Tag>
struct Handle {
  std::uint32_t index = 0, generation = 0;
  bool operator==(const Handle&) const = default;
};
using MeshHandle = Handle<struct MeshTag>;
using TextureHandle = Handle<struct TextureTag>;
using MaterialHandle = Handle<struct MaterialTag>;
using RenderTargetHandle = Handle<struct RenderTargetTag>;

// Visibility masks: an object is drawn by a camera when their masks share a bit. Layer n is bit n.
using RenderLayers = std::uint32_t;
inline constexpr RenderLayers kDefaultLayers = 1u;
constexpr RenderLayers layer(unsigned n) { return 1u << n; }

enum class AddressMode { Repeat, ClampToEdge, MirroredRepeat };
enum class Filter { Linear, Nearest };

// How an image becomes a texture (the per-load image settings).
struct TextureSettings {
  bool srgb = true;  // colour data; false for data textures such as masks
  AddressMode address_u = AddressMode::Repeat;
  AddressMode address_v = AddressMode::Repeat;
  Filter filter = Filter::Linear;
  bool mipmaps = true;
};

// The lit material: diffuse and a simple specular lobe from metallic and roughness.
struct StandardMaterial {
  Color base_color{1, 1, 1, 1};
  std::optional<TextureHandle> base_color_texture;
  float metallic = 0.0f;
  float roughness = 0.5f;
  Color emissive{0, 0, 0, 1};
  bool unlit = false;
  bool double_sided = false;
  bool blend = false;  // alpha blending instead of opaque
  // Steps by which the surface is drawn in front of others at the same depth: 1 for roads on
  // the ground, 2 for markings on roads. Keeps coplanar surfaces from flickering.
  int depth_layer = 0;
};

// A material with its own fragment shader: a GLSL file below the asset folder. The renderer's
// standard vertex stage feeds it; see assets/shaders/builtin/material_prelude.glsl for the
// inputs and uniforms it may use (it writes `frag_color`, linear RGBA).
struct CustomMaterial {
  std::string fragment_shader;          // asset path, e.g. "shaders/depth_camera.glsl"
  std::vector<TextureHandle> textures;  // bound as u_texture0 .. u_texture3
  std::vector<Vec4> params;             // u_params[0 .. 7]
  Color base_color{1, 1, 1, 1};
  bool double_sided = false;
  bool blend = false;
  int depth_layer = 0;  // as for StandardMaterial
};

using Material = std::variant<StandardMaterial, CustomMaterial>;

struct MeshInstance {
  MeshHandle mesh;
  MaterialHandle material;
  Mat4 transform;
  RenderLayers layers = kDefaultLayers;
  bool casts_shadows = true;
  // Drawn instead of `material` by cameras without gizmos: the object's own look under an
  // editor's paint.
  std::optional<MaterialHandle> unpainted{};
};

// A rim drawn around the silhouette of one of the scene's meshes.
struct Outline {
  std::size_t mesh = 0;  // index into Scene::meshes
  float width = 1.0f;    // pixels
  Color color{0, 1, 0, 1};
};

struct DirectionalLight {
  Vec3 direction{0, -1, 0};  // where the light travels
  Color color{1, 1, 1, 1};
  float illuminance = 10000.0f;  // lux
  bool shadows = false;
  std::uint32_t shadow_map_size = 2048;  // texels per side
  // Shadows cover the part of each camera's view nearer than twice this, m.
  float shadow_extent = 50.0f;
  float shadow_depth = 200.0f;  // how far towards the sun casters of that part are looked for, m
};

struct AmbientLight {
  Color color{1, 1, 1, 1};
  float brightness = 80.0f;  // cd/m^2
};

struct GizmoLine {
  Vec3 start, end;
  Color color;
  bool on_top = false;  // drawn over the scene (handles), not hidden by what stands in front
};

// A ground grid on the plane y = 0 that fades out with distance; axis lines coloured apart.
struct InfiniteGrid {
  float fade_distance = 100.0f;
  float spacing = 1.0f;
  int major_every = 10;
  Color x_axis_color = Color::srgb(0.7f, 0.1f, 0.1f);
  Color z_axis_color = Color::srgb(0.1f, 0.7f, 0.1f);
  Color minor_line_color = Color::srgb(0.1f, 0.1f, 0.1f);
  Color major_line_color = Color::srgb(0.25f, 0.25f, 0.25f);
  Mat4 transform;
  RenderLayers layers = kDefaultLayers;
  // The plane itself as lit, opaque ground of this colour under the lines, out to the horizon;
  // none draws the lines alone over what is already there.
  std::optional<Color> ground;
};

// A rectangle drawn over the image in pixels, origin at the top left.
struct Overlay {
  float x = 0, y = 0, width = 0, height = 0;
  Color color{1, 1, 1, 1};
  std::optional<TextureHandle> texture;
};

// Parameters of the procedural sky: single scattering of sunlight by air (Rayleigh) and haze
// (Mie) in a spherical atmosphere (Nishita). Distances in metres, y up.
struct SkyModel {
  Vec3 ray_origin{0, 6372000, 0};  // the viewer, relative to the planet's centre
  Vec3 sun_position{1, 1, 1};      // towards the sun
  float sun_intensity = 22.0f;
  float planet_radius = 6371000.0f;
  float atmosphere_radius = 6471000.0f;
  Vec3 rayleigh_coefficient{5.5e-6f, 13.0e-6f, 22.4e-6f};
  float rayleigh_scale_height = 8000.0f;
  float mie_coefficient = 21e-6f;
  float mie_scale_height = 1200.0f;
  float mie_direction = 0.758f;  // preferred scattering direction g
};

// Marks the cameras the sky is drawn for (the rest keep their clear colour behind the scene).
struct SkyCamera {};

struct Scene {
  Color clear_color = Color::srgb(0.17f, 0.17f, 0.17f);
  AmbientLight ambient;
  std::optional<DirectionalLight> sun;
  std::vector<MeshInstance> meshes;
  std::vector<Outline> outlines;  // drawn on cameras with `gizmos` set
  std::vector<GizmoLine> lines;  // drawn on cameras with `gizmos` set that see the default layer
  std::vector<InfiniteGrid> grids;
  std::vector<Overlay> overlays;  // drawn on window cameras only
  std::optional<SkyModel> sky;    // drawn behind everything for cameras with `sky` set
};

struct Perspective {
  float fov_y = kPi / 4;  // radians
  float near = 0.1f;
  float far = 1000.0f;
};

// The view's height in world units; the width follows the aspect ratio.
struct Orthographic {
  float height = 10.0f;
  float near = -1000.0f;
  float far = 1000.0f;
};

using Projection = std::variant<Perspective, Orthographic>;

enum class ClearMode { SceneColor, Custom, None };

// Distance along the view axis, in metres, of a window depth value in [0, 1] as depth read-backs
// hold it (1 is the far plane).
float view_depth(float window_depth, const Projection& projection);

struct Camera {
  Mat4 transform;  // world from view; the camera looks along its -z
  Projection projection = Perspective{};
  // Off-screen target; none draws into the window's framebuffer.
  std::optional<RenderTargetHandle> target;
  RenderLayers layers = kDefaultLayers;
  ClearMode clear = ClearMode::SceneColor;
  Color clear_color{0, 0, 0, 1};
  // Exposure multiplier from physical light units to display values (EV100 9.7).
  float exposure = 1.0f / (1.2f * 1.0f * 831.7f);
  bool active = true;
  bool sky = false;  // the scene's sky is drawn behind it
  // The scene's gizmo lines and outlines (the editor's marks) are drawn over it. Sensor cameras
  // clear it: their pictures show the world only.
  bool gizmos = true;

  Mat4 view() const { return transform.inverse(); }
  Mat4 projection_matrix(float aspect) const;
};

}  // namespace render
