// Off-screen rendering through a headless EGL context, checked by sampled pixels and areas.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "gltf_fixture.hpp"
#include "platform/render/context.hpp"
#include "platform/render/gltf.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/renderer.hpp"
#include "render_test_support.hpp"

namespace render {
namespace {

using test::pixel;

constexpr int kWidth = 768, kHeight = 576;

class HeadlessRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto context = create_headless_context();
    ASSERT_TRUE(context) << "no headless OpenGL context: " << context.error();
    context_ = std::move(*context);
    assets_ = std::make_unique<test::TempDir>("vsr-render-assets");
    auto renderer = Renderer::create(*context_, {assets_->path});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer_ = std::move(*renderer);
  }
  static void TearDownTestSuite() {
    renderer_.reset();
    context_.reset();
    assets_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(renderer_) << "renderer was not created";
    auto t = renderer_->create_render_target({kWidth, kHeight});
    ASSERT_TRUE(t) << t.error();
    target_ = *t;
  }
  void TearDown() override { renderer_->remove_render_target(target_); }

  // A green ground, a grey box turned 45 degrees in front of the camera, sun from +x.
  Scene scene_with_ground_and_box() {
    Scene scene;
    scene.clear_color = Color::srgb(0.2f, 0.4f, 0.8f);
    scene.ambient = {Color{1, 1, 1, 1}, 200.0f};
    scene.sun = DirectionalLight{};
    scene.sun->direction = normalize(Vec3{-1, -0.4f, 0});
    scene.sun->illuminance = 2000.0f;
    auto ground_mesh = renderer_->add_mesh(make_plane(500, 500));
    auto box_mesh = renderer_->add_mesh(make_box({0.5f, 0.5f, 0.5f}));
    StandardMaterial ground;
    ground.base_color = Color::srgb(0.2f, 0.6f, 0.2f);
    ground.roughness = 1.0f;
    StandardMaterial grey;
    grey.base_color = Color::srgb(0.6f, 0.6f, 0.6f);
    grey.roughness = 1.0f;
    auto gm = renderer_->add_material(ground);
    auto bm = renderer_->add_material(grey);
    EXPECT_TRUE(ground_mesh && box_mesh && gm && bm);
    scene.meshes.push_back({*ground_mesh, *gm, Mat4::identity()});
    scene.meshes.push_back(
        {*box_mesh, *bm,
         Mat4::trs(box_position_, Quat::from_axis_angle({0, 1, 0}, kPi / 4), {1, 1, 1})});
    return scene;
  }

  Camera level_camera() {
    Camera camera;
    camera.transform = Mat4::looking_at({0, 1.5f, 0}, {0, 1.5f, -10}, {0, 1, 0});
    camera.target = target_;
    return camera;
  }

  static std::unique_ptr<GraphicsContext> context_;
  static std::unique_ptr<test::TempDir> assets_;
  static std::unique_ptr<Renderer> renderer_;
  RenderTargetHandle target_;
  Vec3 box_position_{0, 0.5f, -4};
};

std::unique_ptr<GraphicsContext> HeadlessRender::context_;
std::unique_ptr<test::TempDir> HeadlessRender::assets_;
std::unique_ptr<Renderer> HeadlessRender::renderer_;

TEST_F(HeadlessRender, GroundSkyLitFaceAndDepth) {
  Scene scene = scene_with_ground_and_box();
  Camera camera = level_camera();
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto color = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(color) << color.error();
  ASSERT_EQ(color->width, std::uint32_t(kWidth));
  ASSERT_EQ(color->height, std::uint32_t(kHeight));
  ASSERT_EQ(color->pixels.size(), std::size_t(kWidth) * kHeight * 4);

  // Above the horizon (the camera looks level, so the upper half) only the clear colour.
  for (int y : {5, 100, 250})
    for (int x : {5, 200, 700})
      test::expect_near_color(pixel(*color, x, y), test::srgb_bytes(scene.clear_color), 1, "sky");
  // Below it the ground, green, away from the box.
  for (int y : {400, 500, 570})
    for (int x : {20, 700}) {
      auto p = pixel(*color, x, y);
      EXPECT_GT(p[1], p[0] + 30) << "ground at " << x << "," << y;
      EXPECT_GT(p[1], p[2] + 30) << "ground at " << x << "," << y;
    }
  // The box's face towards +x (the sun) is brighter than its face towards -x.
  Vec3 lit_face = box_position_ + Vec3{0.35f, 0.1f, 0.35f} * 0.7f * 1.4f;
  Vec3 dark_face = box_position_ + Vec3{-0.35f, 0.1f, 0.35f} * 0.7f * 1.4f;
  auto lp = test::project(camera, lit_face, kWidth, kHeight);
  auto dp = test::project(camera, dark_face, kWidth, kHeight);
  auto lit = pixel(*color, lp[0], lp[1]);
  auto dark = pixel(*color, dp[0], dp[1]);
  EXPECT_GT(test::luminance(lit), test::luminance(dark) + 40);
  EXPECT_NEAR(lit[0], lit[2], 3);  // grey stays grey
  EXPECT_NEAR(dark[0], dark[2], 3);

  auto depth = renderer_->read_target(target_, ReadbackKind::Depth);
  ASSERT_TRUE(depth) << depth.error();
  ASSERT_EQ(depth->format, PixelFormat::Depth32F);
  // Sky is at the far plane; the ground gets nearer towards the bottom of the image.
  EXPECT_EQ(test::depth_at(*depth, 384, 100), 1.0f);
  float previous = 1.0f;
  for (int y = 300; y < kHeight; y += 40) {
    float d = test::depth_at(*depth, 20, y);
    EXPECT_LT(d, previous) << "row " << y;
    EXPECT_GT(d, 0.0f);
    previous = d;
  }
  // The box is nearer than the ground seen just beside it at the same height in the image.
  EXPECT_LT(test::depth_at(*depth, lp[0], lp[1]), test::depth_at(*depth, 740, lp[1] + 40));
}

// The ground of a grid is drawn to the horizon with the depth of its exact plane at each pixel,
// behind everything past the far plane, and the clear colour stays above the horizon: for
// level, tilted and orthographic views of plain and moved planes.
TEST_F(HeadlessRender, GridGroundHasItsPlanesDepthToTheHorizon) {
  struct Case {
    const char* name;
    Projection projection;
    Vec3 eye, target;
    Mat4 grid;
    bool past_far;  // some ground lies beyond the far plane
  };
  const Case cases[] = {
      {"level, far plane short of the horizon",
       Perspective{kPi / 4, 0.1f, 60.0f},
       {0, 2, 0},
       {0, 1.9f, -10},
       Mat4::identity(),
       true},
      {"down onto a raised, tilted plane",
       Perspective{kPi / 3, 0.05f, 500.0f},
       {3, 6, 4},
       {0, 0, -8},
       Mat4::trs({0, 0.5f, 0}, Quat::from_axis_angle({1, 0, 0}, -0.2f), {1, 1, 1}),
       false},
      {"orthographic, slanting",
       Orthographic{20.0f, -50.0f, 50.0f},
       {0, 5, 5},
       {0, 0, 0},
       Mat4::identity(),
       false},
  };
  const Color clear = Color::srgb(0.1f, 0.2f, 0.9f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.clear_color = clear;
    InfiniteGrid grid;
    grid.transform = c.grid;
    grid.fade_distance = 0;  // the ground alone, without lines
    grid.ground = Color::srgb(0.9f, 0.3f, 0.1f);
    scene.grids.push_back(grid);
    Camera camera;
    camera.target = target_;
    camera.projection = c.projection;
    camera.transform = Mat4::looking_at(c.eye, c.target, {0, 1, 0});
    ASSERT_TRUE(renderer_->render(scene, camera));
    auto color = renderer_->read_target(target_, ReadbackKind::Color);
    auto depth = renderer_->read_target(target_, ReadbackKind::Depth);
    ASSERT_TRUE(color && depth);
    const Mat4 vp = camera.projection_matrix(float(kWidth) / float(kHeight)) * camera.view();
    const Mat4 clip_to_grid = (vp * c.grid).inverse();
    // The exact depth where the pixel's ray meets the plane in front of the camera.
    auto plane_depth = [&](int x, int y) -> std::optional<float> {
      const float nx = (float(x) + 0.5f) / kWidth * 2 - 1, ny = 1 - (float(y) + 0.5f) / kHeight * 2;
      Vec4 a = clip_to_grid * Vec4{nx, ny, -1, 1}, b = clip_to_grid * Vec4{nx, ny, 1, 1};
      const Vec3 from{a.x / a.w, a.y / a.w, a.z / a.w}, to{b.x / b.w, b.y / b.w, b.z / b.w};
      const float t = from.y / (from.y - to.y);
      if (!(t > 0) || !std::isfinite(t)) return std::nullopt;
      const Vec3 p = from + (to - from) * t;
      const Vec4 clip = vp * (c.grid * Vec4{p.x, p.y, p.z, 1});
      if (clip.w <= 0) return std::nullopt;
      return std::min(clip.z / clip.w * 0.5f + 0.5f, 1.0f);
    };
    int ground = 0, open = 0, far = 0;
    for (int y = 2; y < kHeight; y += 12)
      for (int x = 3; x < kWidth; x += 24) {
        const auto want = plane_depth(x, y);
        // Rows next to the horizon are left to the rounding of its line.
        if (want.has_value() != plane_depth(x, y - 3).has_value() ||
            want.has_value() != plane_depth(x, y + 3).has_value())
          continue;
        const auto p = pixel(*color, x, y);
        if (want) {
          ++ground;
          far += *want == 1.0f;
          EXPECT_GT(p[0], p[2] + 40) << "no ground at " << x << "," << y;
          EXPECT_NEAR(test::depth_at(*depth, x, y), *want, 2e-6f) << "at " << x << "," << y;
        } else {
          ++open;
          test::expect_near_color(p, test::srgb_bytes(clear), 1, "above the horizon");
          EXPECT_EQ(test::depth_at(*depth, x, y), 1.0f) << "at " << x << "," << y;
        }
      }
    EXPECT_GT(ground, 100);
    if (std::holds_alternative<Perspective>(c.projection)) {
      EXPECT_GT(open, 100);
    }
    if (c.past_far) {
      EXPECT_GT(far, 10) << "no ground past the far plane";
    }
  }
}

TEST_F(HeadlessRender, ShadowDarkensTheGroundBehindTheBox) {
  Scene scene = scene_with_ground_and_box();
  scene.sun->shadows = true;
  scene.sun->shadow_map_size = 1024;
  scene.sun->direction = normalize(Vec3{0, -1, 0.6f});  // shadow falls towards the camera
  Camera camera = level_camera();
  camera.transform = Mat4::looking_at({0, 4, 2}, box_position_, {0, 1, 0});
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto image = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(image);
  auto shadowed = test::project(camera, box_position_ + Vec3{0, -0.5f, 1.2f}, kWidth, kHeight);
  auto open = test::project(camera, box_position_ + Vec3{2.5f, -0.5f, 1.2f}, kWidth, kHeight);
  EXPECT_GT(test::luminance(pixel(*image, open[0], open[1])),
            test::luminance(pixel(*image, shadowed[0], shadowed[1])) + 20);
}

// The shadow's soft edge is the mean of filtered comparisons at the 3 x 3 texels around each
// point. Here it is drawn once by the standard material and once by a material that takes all
// nine look-ups itself; a coarse map makes the edges several pixels wide, so that any error in
// the weights shows. A shadow drawn for a view whose materials do not read it changes nothing.
TEST_F(HeadlessRender, ShadowEdgesMatchTheNineTexelKernel) {
  assets_->write("shaders/nine_texel_shadow.glsl", R"(
float nine_texel_shadow(vec4 light_space, vec3 n, vec3 l) {
  vec3 p = light_space.xyz / light_space.w * 0.5 + 0.5;
  if (p.x < 0.0 || p.x > 1.0 || p.y < 0.0 || p.y > 1.0 || p.z > 1.0) return 1.0;
  float bias = max(0.002 * (1.0 - dot(n, l)), 0.0005);
  vec2 texel = 1.0 / vec2(textureSize(u_shadow_map, 0));
  float lit = 0.0;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      lit += texture(u_shadow_map, vec3(p.xy + vec2(x, y) * texel, p.z - bias));
  return lit / 9.0;
}
// The standard material's lighting at roughness 1, metallic 0.
void main() {
  vec3 base = (u_base_color * v_color).rgb;
  vec3 n = normalize(v_normal);
  if (!gl_FrontFacing) n = -n;
  vec3 ambient = u_ambient_color * base;
  vec3 l = -normalize(u_light_direction);
  float ndl = max(dot(n, l), 0.0);
  if (ndl <= 0.0) {
    frag_color = vec4(ambient * u_exposure, 1.0);
    return;
  }
  vec3 h = normalize(l + normalize(u_camera_position - v_world_position));
  vec3 specular = vec3(0.04) * pow(max(dot(n, h), 0.0), 4.0) * 12.0 / 8.0;
  vec3 direct = (base + specular) / 3.14159265 * u_light_color * ndl *
                nine_texel_shadow(v_light_space, n, l);
  frag_color = vec4(tone_map((ambient + direct) * u_exposure), 1.0);
}
)");
  assets_->write("shaders/flat_depth.glsl",
                 "#define RAW_OUTPUT\n"
                 "void main() { frag_color = vec4(vec3(fract(view_depth())), 1.0); }\n");
  auto plane = renderer_->add_mesh(make_plane(50, 50));
  auto box = renderer_->add_mesh(make_box({0.5f, 0.5f, 0.5f}));
  ASSERT_TRUE(plane && box);
  const Color ground = Color::srgb(0.2f, 0.6f, 0.2f), wall = Color::srgb(0.7f, 0.6f, 0.5f);
  auto standard = [&](Color c) {
    StandardMaterial m;
    m.base_color = c;
    m.roughness = 1.0f;
    m.metallic = 0.0f;
    return *renderer_->add_material(m);
  };
  auto custom = [&](const char* shader, Color c) {
    CustomMaterial m;
    m.fragment_shader = shader;
    m.base_color = c;
    auto h = renderer_->add_material(m);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : standard(c);
  };
  Camera camera = level_camera();
  camera.transform = Mat4::looking_at({0, 4, 3}, box_position_, {0, 1, 0});
  auto frame = [&](MaterialHandle on_ground, MaterialHandle on_boxes, bool shadows, float shift = 0,
                   std::uint32_t map_size = 256) {
    Scene scene;
    scene.clear_color = Color::srgb(0.2f, 0.4f, 0.8f);
    scene.ambient = {Color{1, 1, 1, 1}, 300.0f};
    scene.sun = DirectionalLight{};
    scene.sun->direction = normalize(Vec3{0.3f, -1, 0.6f});
    scene.sun->illuminance = 5000.0f;
    scene.sun->shadows = shadows;
    scene.sun->shadow_map_size = map_size;
    scene.meshes.push_back({*plane, on_ground, Mat4::identity()});
    for (int i = 0; i < 3; ++i)
      scene.meshes.push_back(
          {*box, on_boxes,
           Mat4::trs(box_position_ + Vec3{1.5f * float(i - 1) + shift, 0.25f * float(i), 0},
                     Quat::from_axis_angle({0, 1, 0}, 0.3f * float(i)), {1, 1.5f, 1})});
    EXPECT_TRUE(renderer_->render(scene, camera));
    auto image = renderer_->read_target(target_, ReadbackKind::Color);
    EXPECT_TRUE(image);
    return image ? std::move(*image) : Image{};
  };
  // Pixels whose channels differ by more than `by`, and the largest difference.
  auto compare = [](const Image& a, const Image& b, int by) {
    std::pair<int, int> r{0, 0};
    for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); i += 4) {
      int d = 0;
      for (std::size_t c = 0; c < 3; ++c)
        d = std::max(d, std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c])));
      r.first += d > by;
      r.second = std::max(r.second, d);
    }
    return r;
  };
  const Image drawn = frame(standard(ground), standard(wall), true);
  const Image nine = frame(custom("shaders/nine_texel_shadow.glsl", ground),
                           custom("shaders/nine_texel_shadow.glsl", wall), true);
  const Image unshadowed = frame(standard(ground), standard(wall), false);
  ASSERT_EQ(drawn.pixels.size(), nine.pixels.size());
  // The scene has shadows with wide soft edges, or the comparison proves nothing.
  EXPECT_GT(compare(drawn, unshadowed, 8).first, 5000);
  int soft = 0;
  for (std::size_t i = 0; i < drawn.pixels.size(); i += 4) {
    const int d = int(unshadowed.pixels[i + 1]) - int(drawn.pixels[i + 1]);
    soft += d > 4 && d < 40;
  }
  EXPECT_GT(soft, 1500) << "pixels in a shadow's soft edge";
  // Tolerance: one step of 8-bit colour, from the filtering's rounding of its weights.
  const auto [over, largest] = compare(drawn, nine, 1);
  EXPECT_EQ(over, 0) << "largest difference " << largest;

  // The map is kept while nothing moves; a caster that moved is drawn where it is now, as in a
  // map drawn afresh (a new size makes one).
  auto fresh_map = [&](float shift) {
    (void)frame(standard(ground), standard(wall), true, shift, 512);
    return frame(standard(ground), standard(wall), true, shift);
  };
  (void)fresh_map(0);
  const Image moved = frame(standard(ground), standard(wall), true, 0.7f);
  const Image fresh = fresh_map(0.7f);
  EXPECT_EQ(compare(moved, fresh, 0).first, 0) << "the shadow stayed where the boxes were";
  EXPECT_GT(compare(moved, drawn, 8).first, 1000) << "the boxes did not move";

  const MaterialHandle depth = custom("shaders/flat_depth.glsl", wall);
  const auto [changed, by] = compare(frame(depth, depth, true), frame(depth, depth, false), 0);
  EXPECT_EQ(changed, 0) << "a view that reads no shadow changed with them, by " << by;
}

TEST_F(HeadlessRender, RenderLayersSeparateCameras) {
  Scene scene;
  scene.clear_color = Color{0, 0, 0, 1};
  auto box = renderer_->add_mesh(make_box({1, 1, 1}));
  StandardMaterial red;
  red.base_color = Color{1, 0, 0, 1};
  red.unlit = true;
  auto material = renderer_->add_material(red);
  ASSERT_TRUE(box && material);
  MeshInstance instance{*box, *material, Mat4::translation({0, 0, -5})};
  instance.layers = layer(1);
  scene.meshes.push_back(instance);
  Camera camera;
  camera.target = target_;
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto default_view = renderer_->read_target(target_, ReadbackKind::Color);
  camera.layers = layer(1);
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto layer_view = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(default_view && layer_view);
  test::expect_near_color(pixel(*default_view, 384, 288), {0, 0, 0, 255}, 0, "layer 0 camera");
  test::expect_near_color(pixel(*layer_view, 384, 288), {255, 0, 0, 255}, 0, "layer 1 camera");
  // The box's front face is 4 m in front of the camera.
  auto depth = renderer_->read_target(target_, ReadbackKind::Depth);
  ASSERT_TRUE(depth);
  EXPECT_NEAR(view_depth(test::depth_at(*depth, 384, 288), camera.projection), 4.0f, 1e-3f);
  camera.projection = Orthographic{10.0f, -50, 50};
  ASSERT_TRUE(renderer_->render(scene, camera));
  depth = renderer_->read_target(target_, ReadbackKind::Depth);
  ASSERT_TRUE(depth);
  EXPECT_NEAR(view_depth(test::depth_at(*depth, 384, 288), camera.projection), 4.0f, 1e-3f);
}

// A multisampled target's depth is resolved when it is read: that of the frame drawn last,
// whether or not its colour was read first.
TEST_F(HeadlessRender, MultisampledTargetsReadTheDepthOfTheirLastFrame) {
  auto target = renderer_->create_render_target({64, 48, 4});
  auto box = renderer_->add_mesh(make_box({1, 1, 1}));
  StandardMaterial white;
  white.unlit = true;
  auto material = renderer_->add_material(white);
  ASSERT_TRUE(target && box && material);
  Camera camera;
  camera.target = *target;
  struct Case {
    float z;
    bool colour_first;
  };
  for (const Case c : {Case{-5, false}, Case{-8, true}, Case{-3, false}}) {
    Scene scene;
    scene.meshes.push_back({*box, *material, Mat4::translation({0, 0, c.z})});
    ASSERT_TRUE(renderer_->render(scene, camera));
    if (c.colour_first) {
      auto colour = renderer_->read_target(*target, ReadbackKind::Color);
      ASSERT_TRUE(colour);
      test::expect_near_color(pixel(*colour, 32, 24), {255, 255, 255, 255}, 0, "box");
    }
    for (int read = 0; read < 2; ++read) {
      auto depth = renderer_->read_target(*target, ReadbackKind::Depth);
      ASSERT_TRUE(depth);
      EXPECT_NEAR(view_depth(test::depth_at(*depth, 32, 24), camera.projection), -c.z - 1, 1e-3f)
          << "box at " << c.z << ", read " << read;
    }
  }
  renderer_->remove_render_target(*target);
}

TEST_F(HeadlessRender, OrthographicCameraAndCustomClear) {
  Scene scene;
  auto box = renderer_->add_mesh(make_box({1, 1, 1}));
  StandardMaterial blue;
  blue.base_color = Color{0, 0, 1, 1};
  blue.unlit = true;
  auto material = renderer_->add_material(blue);
  ASSERT_TRUE(box && material);
  scene.meshes.push_back({*box, *material, Mat4::identity()});
  Camera camera;
  camera.target = target_;
  camera.projection = Orthographic{10.0f, -100, 100};
  camera.transform = Mat4::looking_at({0, 10, 0}, {0, 0, 0}, {0, 0, -1});
  camera.clear = ClearMode::Custom;
  camera.clear_color = Color{0, 1, 0, 1};
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto image = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(image);
  // 10 m of view height over 576 rows: the 2 m box spans about 115 pixels around the centre.
  test::expect_near_color(pixel(*image, 384, 288), {0, 0, 255, 255}, 0, "box centre");
  test::expect_near_color(pixel(*image, 384 + 50, 288 + 50), {0, 0, 255, 255}, 0, "box corner");
  test::expect_near_color(pixel(*image, 384 + 70, 288), {0, 255, 0, 255}, 0, "beside the box");

  // Gizmo lines draw over the clear colour and are hidden behind nearer geometry.
  scene.lines.push_back({{-4, 5, 2}, {4, 5, 2}, Color{1, 1, 0, 1}});    // above the box
  scene.lines.push_back({{-4, -5, 0}, {4, -5, 0}, Color{1, 0, 0, 1}});  // under it
  ASSERT_TRUE(renderer_->render(scene, camera));
  image = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(image);
  // The yellow line runs across the view at z = 2, 2 m below the centre in the image.
  auto row = 288 + int(2.0f * 57.6f);
  std::array<int, 4> brightest{};
  for (int dy = -2; dy <= 2; ++dy)
    if (pixel(*image, 600, row + dy)[0] > brightest[0]) brightest = pixel(*image, 600, row + dy);
  test::expect_near_color(brightest, {255, 255, 0, 255}, 0, "line");
  test::expect_near_color(pixel(*image, 384, 288), {0, 0, 255, 255}, 0, "line under the box");
}

TEST_F(HeadlessRender, AsynchronousReadbackKeepsOnlyTheNewestFrame) {
  Scene scene;
  Camera camera;
  camera.target = target_;
  camera.clear = ClearMode::Custom;
  auto [sender, receiver] = make_frame_channel();
  EXPECT_FALSE(receiver.has_changed());
  camera.clear_color = Color{1, 0, 0, 1};
  ASSERT_TRUE(renderer_->render(scene, camera));
  ASSERT_TRUE(renderer_->request_readback(target_, ReadbackKind::Color, sender));
  camera.clear_color = Color{0, 0, 1, 1};
  ASSERT_TRUE(renderer_->render(scene, camera));
  ASSERT_TRUE(renderer_->request_readback(target_, ReadbackKind::Color, sender));
  EXPECT_EQ(renderer_->pending_readbacks(), 2u);
  std::size_t published = 0;
  for (int i = 0; i < 2000 && published < 2; ++i) published += renderer_->poll_readbacks();
  published += renderer_->wait_readbacks();
  EXPECT_EQ(published, 2u);
  EXPECT_EQ(renderer_->pending_readbacks(), 0u);
  ASSERT_TRUE(receiver.has_changed());
  receiver.read([](const Image& frame) {
    ASSERT_EQ(frame.pixels.size(), std::size_t(kWidth) * kHeight * 4);
    test::expect_near_color(pixel(frame, 0, 0), {0, 0, 255, 255}, 0, "newest frame");
  });
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_FALSE(receiver.is_closed());
  { auto drop = std::move(sender); }
  EXPECT_TRUE(receiver.is_closed());
}

TEST_F(HeadlessRender, NarrowTargetsReadBackTightRowsTopFirst) {
  auto narrow = renderer_->create_render_target({100, 60});
  ASSERT_TRUE(narrow);
  Scene scene;
  scene.overlays.push_back({0, 0, 100, 10, Color{1, 1, 1, 1}, {}});  // window cameras only
  auto plane = renderer_->add_mesh(make_plane(1, 1));
  StandardMaterial white;
  white.unlit = true;
  auto material = renderer_->add_material(white);
  ASSERT_TRUE(plane && material);
  // An ortho camera looking down at a plane covering the upper half of the view.
  scene.meshes.push_back({*plane, *material, Mat4::trs({0, 0, -2.5f}, {}, {10, 1, 2.5f})});
  Camera camera;
  camera.target = *narrow;
  camera.projection = Orthographic{10.0f, -100, 100};
  camera.transform = Mat4::looking_at({0, 10, 0}, {0, 0, 0}, {0, 0, -1});
  camera.clear = ClearMode::Custom;
  camera.clear_color = Color{0, 0, 0, 1};
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto image = renderer_->read_target(*narrow, ReadbackKind::Color);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels.size(), 60u * 400u);
  test::expect_near_color(pixel(*image, 50, 5), {255, 255, 255, 255}, 0, "top row");
  test::expect_near_color(pixel(*image, 50, 55), {0, 0, 0, 255}, 0, "bottom row");
  renderer_->remove_render_target(*narrow);
}

TEST_F(HeadlessRender, RenderTargetAsTextureKeepsItsColours) {
  auto source = renderer_->create_render_target({64, 64});
  ASSERT_TRUE(source);
  Scene empty;
  Camera fill;
  fill.target = *source;
  fill.clear = ClearMode::Custom;
  fill.clear_color = Color::srgb(0.5f, 0.25f, 0.75f);
  ASSERT_TRUE(renderer_->render(empty, fill));
  auto texture = renderer_->render_target_texture(*source);
  ASSERT_TRUE(texture);
  StandardMaterial screen;
  screen.unlit = true;
  screen.base_color_texture = *texture;
  auto material = renderer_->add_material(screen);
  auto plane = renderer_->add_mesh(make_plane(1, 1));
  ASSERT_TRUE(material && plane);
  Scene scene;
  scene.meshes.push_back({*plane, *material, Mat4::identity()});
  Camera camera;
  camera.target = target_;
  camera.projection = Orthographic{1.0f, -10, 10};
  camera.transform = Mat4::looking_at({0, 5, 0}, {0, 0, 0}, {0, 0, -1});
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto image = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(image);
  test::expect_near_color(pixel(*image, 384, 288), test::srgb_bytes(fill.clear_color), 1,
                          "target shown on a mesh");
  // An update that takes the texture away or gives it back shows in the next frame.
  StandardMaterial plain = screen;
  plain.base_color_texture.reset();
  for (const auto& [m, want, what] :
       {std::tuple{plain, std::array<int, 4>{255, 255, 255, 255}, "texture taken"},
        std::tuple{screen, test::srgb_bytes(fill.clear_color), "texture given back"}}) {
    ASSERT_TRUE(renderer_->update_material(*material, m));
    ASSERT_TRUE(renderer_->render(scene, camera));
    image = renderer_->read_target(target_, ReadbackKind::Color);
    ASSERT_TRUE(image);
    test::expect_near_color(pixel(*image, 384, 288), want, 1, what);
  }
  renderer_->remove_render_target(*source);
  // The texture went with its target; the material draws untextured (white) now.
  EXPECT_EQ(renderer_->native_texture(*texture), 0u);
}

TEST_F(HeadlessRender, GltfSceneDrawsWithItsTexture) {
  auto png = encode_png(test::checker());
  ASSERT_TRUE(png);
  test::write_bytes(assets_->path / "scene/textures/checker.png", *png);
  assets_->write(
      "scene/city.gltf",
      test::scene_json(R"({"byteLength": 92, "uri": "data:application/octet-stream;base64,)" +
                           test::base64(test::quad_buffer()) + "\"}",
                       "textures/checker.png"));
  auto gltf = load_gltf(assets_->path, "scene/city.gltf");
  ASSERT_TRUE(gltf) << gltf.error();
  // Each material with its base colour texture, each node's primitives placed under the root.
  std::vector<TextureHandle> textures;
  std::vector<MaterialHandle> materials;
  for (const auto& m : gltf->materials) {
    std::optional<TextureHandle> texture;
    if (m.base_color_image) {
      auto t = renderer_->add_texture(*gltf->images.at(*m.base_color_image), m.base_color_sampler);
      ASSERT_TRUE(t) << t.error();
      textures.push_back(*t);
      texture = *t;
    }
    materials.push_back(*renderer_->add_material(m.standard(texture)));
  }
  Scene scene;
  for (const auto& node : gltf->nodes) {
    if (!node.mesh) continue;
    for (const auto& p : gltf->meshes.at(*node.mesh).primitives) {
      auto mesh = renderer_->add_mesh(p.mesh);
      ASSERT_TRUE(mesh) << mesh.error();
      ASSERT_TRUE(p.material);
      scene.meshes.push_back(
          {*mesh, materials.at(*p.material), Mat4::translation({0, 0, -10}) * node.world});
    }
  }
  scene.clear_color = Color{0, 0, 0, 1};
  // Ambient light only, at the camera's inverse exposure: the picture shows the base colours.
  Camera camera;
  scene.ambient = {Color{1, 1, 1, 1}, 1.0f / camera.exposure};
  ASSERT_EQ(scene.meshes.size(), 2u);  // "Window 3" and "Tree 7"
  // Looking at "Tree 7": a unit quad from (5, 0, -10) to (6, 1, -10), facing the camera.
  camera.target = target_;
  camera.projection = Orthographic{2.0f, -100, 100};
  camera.transform = Mat4::looking_at({5.5f, 0.5f, 0}, {5.5f, 0.5f, -10}, {0, 1, 0});
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto image = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(image);
  // The quad spans rows 144..432 and columns 240..528; UV (0, 0), the image's top left, is at
  // the quad's lower left. Base colour factor (1, 0.5, 0.25) times the texel.
  test::expect_near_color(pixel(*image, 300, 400), {255, 0, 0, 255}, 1, "lower left, red");
  test::expect_near_color(pixel(*image, 470, 400), test::srgb_bytes({0, 0.5f, 0, 1}), 1,
                          "lower right, green");
  test::expect_near_color(pixel(*image, 300, 180), test::srgb_bytes({0, 0, 0.25f, 1}), 1,
                          "upper left, blue");
  test::expect_near_color(pixel(*image, 384, 100), {0, 0, 0, 255}, 0, "above the quad");
  for (const auto& m : scene.meshes) renderer_->remove_mesh(m.mesh);
  for (const auto m : materials) renderer_->remove_material(m);
  for (const auto t : textures) renderer_->remove_texture(t);
}

TEST_F(HeadlessRender, SizesAboveTheLimitAreRefused) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  for (auto c : {Case{8192, 1, true}, Case{8193, 16, false}, Case{16, 8193, false},
                 Case{0, 16, false}, Case{1u << 31, 1u << 31, false}}) {
    auto t = renderer_->create_render_target({c.w, c.h});
    EXPECT_EQ(t.has_value(), c.ok) << c.w << "x" << c.h;
    if (t)
      renderer_->remove_render_target(*t);
    else
      EXPECT_NE(t.error().find(c.w == 0 ? "empty" : "8192"), std::string::npos) << t.error();
  }
  Image huge{9000, 2, PixelFormat::Rgba8, {}};  // no pixels: refused before they are looked at
  auto texture = renderer_->add_texture(huge);
  ASSERT_FALSE(texture);
  EXPECT_NE(texture.error().find("8192"), std::string::npos);

  Scene scene;
  scene.sun = DirectionalLight{};
  scene.sun->shadows = true;
  scene.sun->shadow_map_size = 16384;
  Camera camera;
  camera.target = target_;
  auto r = renderer_->render(scene, camera);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("shadow map"), std::string::npos);

  // A headless context has no window to draw into or read from.
  Camera window_camera;
  auto w = renderer_->render(Scene{}, window_camera, 640, 480);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("no window"), std::string::npos) << w.error();
  EXPECT_FALSE(renderer_->read_window(0, 0, 16, 16));
}

TEST_F(HeadlessRender, CustomMaterialShaderAndCompileFailure) {
  assets_->write("shaders/solid.glsl",
                 "#version 330 core\n"
                 "void main() { frag_color = vec4(u_params[0].rgb, 1.0); }\n");
  assets_->write("shaders/raw.glsl",
                 "#define RAW_OUTPUT\n"
                 "void main() { frag_color = vec4(0.5, 0.25, 0.0, 1.0); }\n");
  assets_->write("shaders/broken.glsl",
                 "void main() {\n"
                 "  frag_color = vec4(undeclared_thing, 1.0);\n"
                 "}\n");
  CustomMaterial solid;
  solid.fragment_shader = "shaders/solid.glsl";
  solid.params = {Vec4{0, 1, 0, 0}};
  auto good = renderer_->add_material(solid);
  ASSERT_TRUE(good) << good.error().message();
  CustomMaterial raw;
  raw.fragment_shader = "shaders/raw.glsl";
  auto raw_material = renderer_->add_material(raw);
  ASSERT_TRUE(raw_material) << raw_material.error().message();

  CustomMaterial broken;
  broken.fragment_shader = "shaders/broken.glsl";
  broken.base_color = Color{1, 0, 1, 1};
  auto bad = renderer_->add_material(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().file, "shaders/broken.glsl");
  EXPECT_NE(bad.error().log.find("undeclared_thing"), std::string::npos) << bad.error().log;
  // The driver's line numbers are those of the file.
  EXPECT_NE(bad.error().log.find("2"), std::string::npos) << bad.error().log;
  EXPECT_NE(bad.error().message().find("shaders/broken.glsl"), std::string::npos);

  for (const char* path : {"shaders/missing.glsl", "../outside.glsl"}) {
    CustomMaterial m;
    m.fragment_shader = path;
    auto r = renderer_->add_material(m);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().file, path);
  }

  // Drawing goes on: the broken material falls back to a plain lit material of its colour.
  auto box = renderer_->add_mesh(make_box({0.5f, 0.5f, 0.5f}));
  ASSERT_TRUE(box);
  Scene scene;
  scene.ambient = {Color{1, 1, 1, 1}, 1000.0f};
  scene.meshes.push_back({*box, *good, Mat4::translation({-1.2f, 0, -4})});
  scene.meshes.push_back({*box, bad.error().fallback, Mat4::translation({0, 0, -4})});
  scene.meshes.push_back({*box, *raw_material, Mat4::translation({1.2f, 0, -4})});
  Camera camera;
  camera.target = target_;
  ASSERT_TRUE(renderer_->render(scene, camera));
  auto image = renderer_->read_target(target_, ReadbackKind::Color);
  ASSERT_TRUE(image);
  auto at = [&](Vec3 p) {
    auto px = test::project(camera, p, kWidth, kHeight);
    return pixel(*image, px[0], px[1]);
  };
  test::expect_near_color(at({-1.2f, 0, -3.5f}), {0, 255, 0, 255}, 0, "custom shader");
  auto fallback = at({0, 0, -3.5f});
  EXPECT_GT(fallback[0], 100);
  EXPECT_LT(fallback[1], 30);
  EXPECT_GT(fallback[2], 100);
  test::expect_near_color(at({1.2f, 0, -3.5f}), {128, 64, 0, 255}, 1, "raw output");
}

TEST_F(HeadlessRender, OutlineRimsTheSilhouetteOnly) {
  auto box = renderer_->add_mesh(make_box({0.5f, 0.5f, 0.5f}));
  StandardMaterial grey;
  grey.base_color = Color::srgb(0.5f, 0.5f, 0.5f);
  grey.unlit = true;
  auto material = renderer_->add_material(grey);
  ASSERT_TRUE(box && material);
  Scene scene;
  scene.clear_color = Color::srgb(0, 0, 0);
  scene.meshes.push_back({*box, *material, Mat4::translation({0, 0, -4})});
  Camera camera;
  camera.target = target_;
  auto edge = test::project(camera, {0.5f, 0, -3.5f}, kWidth, kHeight);
  auto draw = [&](std::optional<Outline> outline) {
    scene.outlines.clear();
    if (outline) scene.outlines.push_back(*outline);
    EXPECT_TRUE(renderer_->render(scene, camera));
    auto image = renderer_->read_target(target_, ReadbackKind::Color);
    EXPECT_TRUE(image);
    return *image;
  };
  const auto plain = draw(std::nullopt);
  const auto rimmed = draw(Outline{0, 4.0f, Color::srgb(0, 1, 0)});
  // Just outside the edge: background without, green with the outline; inside unchanged; far
  // outside background in both.
  test::expect_near_color(pixel(plain, edge[0] + 2, edge[1]), {0, 0, 0, 255}, 1, "no outline");
  test::expect_near_color(pixel(rimmed, edge[0] + 2, edge[1]), {0, 255, 0, 255}, 1, "outline");
  EXPECT_EQ(pixel(rimmed, edge[0] - 10, edge[1]), pixel(plain, edge[0] - 10, edge[1]));
  test::expect_near_color(pixel(rimmed, edge[0] + 12, edge[1]), {0, 0, 0, 255}, 1, "beyond");
}

}  // namespace
}  // namespace render

namespace render {
namespace {

// A low sun ahead of the camera behind a tall post (a tree's trunk and crown): its shadow runs
// towards the camera over the ground, and the sky around the post keeps its colour.
TEST_F(HeadlessRender, LowSunShadowStaysOffTheSky) {
  auto render_once = [&](bool with_post) {
    Scene scene;
    scene.clear_color = Color::srgb(0, 0, 0);
    scene.ambient = {Color{1, 1, 1, 1}, 300.0f};
    const Vec3 towards_sun = normalize(Vec3{0, 0.09f, -1});
    scene.sun = DirectionalLight{};
    scene.sun->direction = towards_sun * -1.0f;
    scene.sun->illuminance = 10000.0f;
    scene.sun->shadows = true;
    scene.sun->shadow_map_size = 2048;
    SkyModel sky;
    sky.sun_position = towards_sun;
    scene.sky = sky;
    auto ground_mesh = renderer_->add_mesh(make_plane(100000, 100000));
    auto post_mesh = renderer_->add_mesh(make_box({0.5f, 4.0f, 0.5f}));
    StandardMaterial ground;
    ground.base_color = Color::srgb(0.3f, 0.5f, 0.3f);
    ground.roughness = 1.0f;
    StandardMaterial bark;
    bark.base_color = Color::srgb(0.3f, 0.2f, 0.1f);
    auto gm = renderer_->add_material(ground);
    auto pm = renderer_->add_material(bark);
    EXPECT_TRUE(ground_mesh && post_mesh && gm && pm);
    scene.meshes.push_back({*ground_mesh, *gm, Mat4::identity()});
    if (with_post)
      scene.meshes.push_back({*post_mesh, *pm, Mat4::trs({0, 4, -30}, Quat{}, {1, 1, 1})});
    Camera camera = level_camera();
    camera.projection = Perspective{kPi / 4, 0.001f, 20000.0f};
    camera.transform = Mat4::looking_at({0, 1.5f, 0}, {0, 3.0f, -10}, {0, 1, 0});
    camera.sky = true;
    EXPECT_TRUE(renderer_->render(scene, camera));
    auto image = renderer_->read_target(target_, ReadbackKind::Color);
    EXPECT_TRUE(image);
    return std::make_pair(std::move(*image), camera);
  };
  const auto [bare, camera] = render_once(false);
  const auto [posted, unused] = render_once(true);
  auto differs = [&](int x, int y) {
    auto a = pixel(bare, x, y), b = pixel(posted, x, y);
    return std::abs(int(a[0]) - int(b[0])) + std::abs(int(a[1]) - int(b[1])) +
               std::abs(int(a[2]) - int(b[2])) >
           6;
  };
  const int horizon = test::project(camera, {0, 1.5f, -19000}, kWidth, kHeight)[1];
  ASSERT_GT(horizon, 100);
  // The post itself covers the middle columns; elsewhere above the horizon only sky.
  int sky_changed = 0;
  for (int y = 0; y < horizon - 2; y += 4)
    for (int x = 0; x < kWidth; x += 4)
      if (std::abs(x - kWidth / 2) > 30 && differs(x, y)) ++sky_changed;
  EXPECT_EQ(sky_changed, 0) << "the post changed the sky away from itself";
  // Its shadow lies on the ground between it and the camera.
  const auto shade = test::project(camera, {0, 0, -8}, kWidth, kHeight);
  EXPECT_TRUE(differs(shade[0], shade[1])) << "no shadow on the ground";
  EXPECT_LT(test::luminance(pixel(posted, shade[0], shade[1])),
            test::luminance(pixel(bare, shade[0], shade[1])));
}

// A multisampled view leaves out the meshes that others hide wholly; what shows must not change.
TEST_F(HeadlessRender, MeshesHiddenBehindOthersLeaveTheImageAsItWas) {
  auto target = renderer_->create_render_target({kWidth, kHeight, 4});
  ASSERT_TRUE(target);
  auto box = renderer_->add_mesh(make_box({0.5f, 0.5f, 0.5f}));
  StandardMaterial red;
  red.base_color = Color::srgb(0.8f, 0.1f, 0.1f);
  auto material = renderer_->add_material(red);
  ASSERT_TRUE(box && material);
  // With a ground mesh and a plain background; with a sky and a grid's ground, which are then
  // drawn only where the meshes leave them showing (through the gap, around the edges); with
  // forty small boxes more of the one mesh, drawn together, which the scene to compare with
  // holds as one mesh of forty boxes in the same places; and with a road and its marking on the
  // ground mesh, in the same plane, which win by their depth layers.
  struct Case {
    const char* name;
    bool sky, many, layers;
  };
  for (const Case c :
       {Case{"ground mesh", false, false, false}, Case{"sky and grid ground", true, false, false},
        Case{"many of one mesh", true, true, false},
        Case{"layers in one plane", false, false, true}}) {
    SCOPED_TRACE(c.name);
    const bool sky = c.sky;
    Scene scene = scene_with_ground_and_box();
    if (c.layers) {
      // Seen through the gap between the wall's halves.
      auto strip = renderer_->add_mesh(make_plane(0.1f, 10));
      StandardMaterial road, marking;
      road.base_color = Color::srgb(0.1f, 0.1f, 0.1f);
      road.depth_layer = 1;
      marking.base_color = Color::srgb(1, 1, 1);
      marking.depth_layer = 2;
      auto road_material = renderer_->add_material(road);
      auto marking_material = renderer_->add_material(marking);
      ASSERT_TRUE(strip && road_material && marking_material);
      scene.meshes.push_back({*strip, *road_material, Mat4::trs({0.025f, 0, -20}, {}, {1, 1, 1})});
      // The marking as wide as the road: both give every pixel the same depth.
      scene.meshes.push_back(
          {*strip, *marking_material, Mat4::trs({0.025f, 0, -20}, {}, {1, 1, 1})});
    }
    if (sky) {
      scene.meshes.erase(scene.meshes.begin());
      scene.sky = SkyModel{};
      scene.sky->sun_position = normalize(Vec3{1, 0.4f, 0});
      InfiniteGrid grid;
      grid.ground = Color::srgb(0.2f, 0.6f, 0.2f);
      scene.grids.push_back(grid);
    }
    // A wall 3 m ahead, and boxes that peek past its side, over its top and between its halves.
    scene.meshes.push_back({*box, *material, Mat4::trs({-1.6f, 1.5f, -3}, {}, {3, 3, 0.2f})});
    scene.meshes.push_back({*box, *material, Mat4::trs({1.65f, 1.5f, -3}, {}, {3, 3, 0.2f})});
    // The scene to compare with keeps under eight meshes, too few for any to be left out.
    if (!c.layers)
      for (const Vec3 at : {Vec3{3.2f, 1, -6}, Vec3{0, 3.6f, -9}, Vec3{0.02f, 1.5f, -7}})
        scene.meshes.push_back({*box, *material, Mat4::trs(at, {}, {1, 1, 1})});
    Scene full = scene;
    // Twelve boxes behind the left half, nearer and further.
    for (int i = 0; i < 12; ++i) {
      const float d = 5.0f + float(i);
      full.meshes.push_back({*box, *material, Mat4::trs({-0.25f * d, 1.2f, -d}, {}, {1, 1, 1})});
    }
    if (c.many) {
      // Places and sizes exact in binary, so that both scenes put every corner at the same point.
      MeshData forty;
      const MeshData small = make_box({0.0625f, 0.0625f, 0.0625f});
      for (int k = 0; k < 40; ++k) {
        const Vec3 at{-0.84375f + 0.1875f * float(k % 10), 1 + 0.1875f * float(k / 10), -2};
        full.meshes.push_back({*box, *material, Mat4::trs(at, {}, {0.125f, 0.125f, 0.125f})});
        const auto first = std::uint32_t(forty.positions.size());
        for (const Vec3 v : small.positions) forty.positions.push_back(v + at);
        forty.normals.insert(forty.normals.end(), small.normals.begin(), small.normals.end());
        for (const std::uint32_t i : small.indices) forty.indices.push_back(first + i);
      }
      auto merged = renderer_->add_mesh(forty);
      ASSERT_TRUE(merged);
      scene.meshes.push_back({*merged, *material, Mat4::identity()});
    }
    Camera camera = level_camera();
    camera.target = *target;
    camera.sky = sky;
    ASSERT_TRUE(renderer_->render(scene, camera));
    auto want = renderer_->read_target(*target, ReadbackKind::Color);
    ASSERT_TRUE(renderer_->render(full, camera));
    auto got = renderer_->read_target(*target, ReadbackKind::Color);
    ASSERT_TRUE(want && got);
    // Within two levels: a mesh seen only between pixel centres may go.
    int differing = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const auto a = pixel(*want, x, y), b = pixel(*got, x, y);
        for (int c = 0; c < 4; ++c) differing += std::abs(a[c] - b[c]) > 2;
      }
    EXPECT_EQ(differing, 0);
  }
  renderer_->remove_render_target(*target);
}

// Thin, distant and sub-pixel geometry through a multisampled view, drawn by a renderer that
// leaves hidden meshes out and by one that draws every mesh: the frames must agree wherever any
// sample shows something (poles and wires a fraction of a pixel wide, slits between walls,
// rotor discs seen nearly edge on, slivers past a wall's edge), and in a city the first one
// must have left meshes out.
TEST_F(HeadlessRender, LeavingHiddenMeshesOutKeepsWhatAnySampleShows) {
  auto every = Renderer::create(*context_, {assets_->path, false});
  ASSERT_TRUE(every) << every.error();
  Renderer& culling = *renderer_;
  Renderer& drawing = **every;
  // A box of the given full size and colour, turned about x (discs) if `tilt`.
  struct Piece {
    Vec3 at, size;
    int colour = 0;
    bool disc = false;
    float tilt = 0;
  };
  struct Case {
    const char* name;
    bool sky;
    std::vector<Piece> pieces;
    bool city = false;
  };
  // A pixel's size at 1 m: 576 rows over 45 degrees.
  const float per_pixel = 2 * std::tan(kPi / 8) / float(kHeight);
  std::vector<Case> cases;
  {
    Case c{"poles 10-400 m", true, {}};
    const float far[] = {10, 40, 160, 220, 280, 340, 400};
    for (int i = 0; i < 7; ++i)
      c.pieces.push_back({{far[i] * (-0.4f + 0.13f * float(i)), 5, -far[i]}, {0.06f, 10, 0.06f}});
    cases.push_back(c);
  }
  // Three of each, a third of a pixel apart: however the pixels fall, one thinner than two
  // thirds of a pixel misses every pixel's centre.
  {
    Case c{"wires 10-100 m", true, {}};
    const float at[][2] = {{10, 0.006f}, {30, 0.015f}, {100, 0.02f}};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) {
        // Each at its own height in the image.
        const auto [d, w] = at[i];
        const float y =
            1.5f + d * (0.03f + 0.06f * float(i) + 0.015f * float(k)) + float(k) * per_pixel * d / 3;
        c.pieces.push_back({{0, y, -d}, {d * 2, w, w}, 1});
      }
    cases.push_back(c);
  }
  {
    // Walls 4 m wide and 1 cm thick in pairs with slits between them.
    Case c{"slits between walls 60-150 m", true, {}};
    const float at[][3] = {{60, -25, 0.05f}, {100, 5, 0.02f}, {150, 50, 0.01f}};
    for (const auto& [d, x0, gap] : at)
      for (int k = 0; k < 3; ++k) {
        const float x = x0 + 10 * float(k) + float(k) * per_pixel * d / 3;
        c.pieces.push_back({{x - 2 - gap / 2, 5, -d}, {4, 10, 0.01f}, 0});
        c.pieces.push_back({{x + 2 + gap / 2, 5, -d}, {4, 10, 0.01f}, 0});
        // A dark wall behind the nearer ones; sky and ground behind the last.
        if (d < 150) c.pieces.push_back({{x, 5, -d - 5}, {3, 10, 0.2f}, 2});
      }
    cases.push_back(c);
  }
  {
    // Rotor discs nearly edge on, some across an office's edge.
    Case c{"rotor discs 5-20 m", false, {}};
    c.pieces.push_back({{-10, 10, -40}, {20, 20, 10}, 2});
    int i = 0;
    for (const float d : {5.0f, 8.0f, 13.0f, 20.0f})
      for (const float tilt : {0.02f, 0.1f}) {
        // Across the office's edge (the line of sight x = 0), each at its own height.
        const Vec3 at{tilt > 0.05f ? 0.05f : -0.05f, 1.5f + d * (-0.05f + 0.015f * float(i++)), -d};
        c.pieces.push_back({at, {0.24f, 0.01f, 0.24f}, 3, true, tilt});
      }
    cases.push_back(c);
  }
  {
    // A wall whose right edge lies on the line of sight x = 0; poles behind it peek past that
    // edge by a tenth to a half of a pixel, each at its own height in the image.
    Case c{"slivers past a wall's edge", false, {}};
    c.pieces.push_back({{-10, 0, -20}, {20, 40, 0.2f}, 2});
    const float at[][2] = {{30, 0.1f}, {60, 0.25f}, {120, 0.4f}, {240, 0.5f}};
    for (int i = 0; i < 4; ++i) {
      const auto [d, peek] = at[i];
      const float y = 1.5f + d * (-0.06f + 0.04f * float(i));
      c.pieces.push_back({{peek * per_pixel * d - 0.03f, y, -d}, {0.06f, 0.05f * d, 0.06f}, 0});
    }
    cases.push_back(c);
  }
  {
    // Rows of buildings along a street: those behind the first row are hidden.
    Case c{"city", true, {}, true};
    for (int row = 0; row < 10; ++row)
      for (const float side : {-1.0f, 1.0f})
        for (int k = 0; k < 3; ++k) {
          const float h = 10.0f + float((row * 7 + k * 3) % 5) * 5;
          c.pieces.push_back(
              {{side * (12 + 16 * float(k)), h / 2, -10 - 20 * float(row)}, {12, h, 12}, row % 3});
        }
    cases.push_back(c);
  }
  const Color colours[] = {Color::srgb(0.9f, 0.9f, 0.9f), Color::srgb(0.1f, 0.1f, 0.1f),
                           Color::srgb(0.3f, 0.2f, 0.1f), Color::srgb(0.8f, 0.1f, 0.1f)};
  // The scene built in one renderer; eight boxes behind the camera put every case past the
  // few meshes below which nothing is left out.
  auto build = [&](Renderer& r, const Case& c) {
    Scene scene;
    scene.clear_color = Color::srgb(0.2f, 0.4f, 0.8f);
    scene.ambient = {Color{1, 1, 1, 1}, 200.0f};
    scene.sun = DirectionalLight{};
    scene.sun->direction = normalize(Vec3{-1, -0.4f, -0.3f});
    scene.sun->illuminance = 2000.0f;
    if (c.sky) {
      scene.sky = SkyModel{};
      scene.sky->sun_position = normalize(Vec3{1, 0.4f, 0});
      InfiniteGrid grid;
      grid.ground = Color::srgb(0.2f, 0.6f, 0.2f);
      scene.grids.push_back(grid);
    }
    auto box = r.add_mesh(make_box({0.5f, 0.5f, 0.5f}));
    auto disc = r.add_mesh(make_sphere(0.5f));
    EXPECT_TRUE(box && disc);
    std::vector<MaterialHandle> materials;
    for (const Color colour : colours) {
      StandardMaterial m;
      m.base_color = colour;
      m.roughness = 1.0f;
      auto h = r.add_material(m);
      EXPECT_TRUE(h);
      materials.push_back(*h);
    }
    for (const Piece& p : c.pieces)
      scene.meshes.push_back({p.disc ? *disc : *box, materials[std::size_t(p.colour)],
                              Mat4::trs(p.at, Quat::from_axis_angle({1, 0, 0}, p.tilt), p.size)});
    if (!c.city)
      for (int i = 0; i < 8; ++i)
        scene.meshes.push_back(
            {*box, materials[0], Mat4::trs({float(i) - 4, 1, 5}, {}, {0.5f, 0.5f, 0.5f})});
    return scene;
  };
  auto culled_target = culling.create_render_target({kWidth, kHeight, 4});
  auto full_target = drawing.create_render_target({kWidth, kHeight, 4});
  ASSERT_TRUE(culled_target && full_target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera camera = level_camera();
    camera.sky = c.sky;
    camera.target = *culled_target;
    ASSERT_TRUE(culling.render(build(culling, c), camera));
    const std::uint32_t left_out = culling.last_stats().left_out;
    auto got = culling.read_target(*culled_target, ReadbackKind::Color);
    camera.target = *full_target;
    ASSERT_TRUE(drawing.render(build(drawing, c), camera));
    EXPECT_EQ(drawing.last_stats().left_out, 0u);
    auto want = drawing.read_target(*full_target, ReadbackKind::Color);
    ASSERT_TRUE(want && got);
    int differing = 0, worst = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const auto a = pixel(*want, x, y), b = pixel(*got, x, y);
        int most = 0;
        for (int k = 0; k < 4; ++k) most = std::max(most, std::abs(a[k] - b[k]));
        differing += most > 2;
        worst = std::max(worst, most);
      }
    EXPECT_EQ(differing, 0) << "worst difference " << worst;
    if (c.city)
      EXPECT_GT(left_out, 20u);
    else
      EXPECT_GE(left_out, 8u);
  }
  culling.remove_render_target(*culled_target);
  drawing.remove_render_target(*full_target);
}

}  // namespace
}  // namespace render
