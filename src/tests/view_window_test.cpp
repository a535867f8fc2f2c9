// The main view in a real window under a private Xvfb server, driven as a user drives it: a
// world without vehicles that the orbit camera looks at, a building moved with the Move gizmo
// (the handles drawn over it with arrowheads, grabbed beside the line, the drag moving it, the view
// holding still, the move logged), a road that keeps its colour where it lies on the ground, and a
// building in its own colour.

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.hpp"
#include "interface/editor/editor.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/mesh.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "render_test_support.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/orbit_camera.hpp"
#include "window_probe.hpp"
#include "window_screen.hpp"
#include "window_test.hpp"
#include "world/worldgen/osm/feature.hpp"
#include "world/worldgen/osm/osm.hpp"

namespace {

using namespace vastrel_sim;
using framework::Entity;
using framework::Vec3;
using render::test::pixel;
namespace fs = std::filesystem;

using Rgba = std::array<int, 4>;

using vsr_test::on_screen;
using vsr_test::Screen;

utils::MeshMaterial3d lit(render::Color base, int depth_layer = 0) {
  render::StandardMaterial m;
  m.base_color = base;
  m.metallic = 0;
  m.roughness = 0.9f;
  m.depth_layer = depth_layer;
  return {std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}})};
}

const render::Color kBrick = render::Color::linear(0.78f, 0.55f, 0.45f);

bool near_road(const Rgba& c) { return c[0] < 90 && c[1] < 90 && c[2] < 90; }

TEST(ViewWindow, MoveGizmoOrbitCameraRoadsAndColours) {
  const auto work = fs::path(VSR_ARTIFACT_DIR) / "view_window_test_run";
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(work));
  framework::App& app = run.build();
  // The GeoJSON world's road builder, for a road made as a loaded map makes it.
  app.add_plugin(worldgen::osm::worldgen_plugin());

  enum class Step { WaitSimulation, Framed, Gizmo, Drag, Release, Leave, Road, Done };
  Step step = Step::WaitSimulation;
  int frames = 0;
  bool finished = false;
  Entity building{};
  // The drag: from a point on the X handle to 2 m further along the axis, in steps.
  constexpr int kDragSteps = 6;
  constexpr float kDragMetres = 2.0f;
  float handle_at = 0;  // metres along the X axis where the handle is grabbed
  std::optional<Screen> cursor;
  bool press = false, release = false;
  // What the probe saw.
  float start_distance = 0, framed_distance = 0;
  bool camera_active = false;
  Rgba handle_colour{}, building_top{}, building_front{};
  int shaft_pixels = 0, head_pixels = 0;
  Vec3 moved{};
  camera::orbit_camera::OrbitCamera orbit_before, orbit_after;
  std::vector<std::string> road_faults;
  int road_samples = 0;
  vsr_test::WindowProbe probe;

  // The pointer goes in before the systems of the frame read it, as the window would put it.
  app.add_systems(framework::kFirst, framework::system("test::pointer", [&](framework::Sys& sys) {
                    if (!cursor) return;
                    auto& in = sys.resource<framework::Input>();
                    in.cursor_x = cursor->x;
                    in.cursor_y = cursor->y;
                    in.button_pressed[0] = press;
                    in.button_released[0] = release;
                    if (press) in.button_down[0] = true;
                    if (release) in.button_down[0] = false;
                    press = release = false;
                  }));
  app.add_systems(
      framework::kLast,
      framework::system("test::probe", [&](framework::Sys& sys) {
        auto* probed = probe.begin(sys);
        if (!probed) return;
        auto& contexts = *probed;
        auto& w = sys.world();
        auto finish = [&] {
          step = Step::Done;
          probe.finish(sys);
        };
        const int width = contexts.window->window->framebuffer_width();
        const int height = contexts.window->window->framebuffer_height();
        auto orbit = [&]() -> camera::orbit_camera::OrbitCamera* {
          camera::orbit_camera::OrbitCamera* found = nullptr;
          framework::Query<const camera::FollowCamera, camera::orbit_camera::OrbitCamera>(w, 0, 0)
              .each([&](Entity, const camera::FollowCamera&, camera::orbit_camera::OrbitCamera& o) {
                found = &o;
              });
          return found;
        };
        auto handle_length = [&] {
          // As the gizmo sizes its handles: gizmo size points at the object's distance.
          framework::Vec3 eye{};
          framework::Query<const camera::FollowCamera, const framework::Transform>(w, 0, 0).each(
              [&](Entity, const camera::FollowCamera&, const framework::Transform& t) {
                eye = t.translation;
              });
          const float dist = (w.get<framework::Transform>(building)->translation - eye).length();
          return dist * 2.0f * std::tan(0.3927f) * 75.0f / float(height);
        };
        ++frames;
        switch (step) {
          case Step::WaitSimulation: {
            if (sys.resource<framework::State<AppState>>().current != AppState::Simulation ||
                frames < 3)
              break;
            start_distance = orbit() ? orbit()->distance : 0;
            // Green ground, a road lying on it as a GeoJSON road does (1 cm up), and a building
            // of the brick colour of one of the repository's building models.
            auto ground = std::make_shared<render::MeshData>(render::make_plane(200, 200));
            w.spawn_with(framework::Transform{}, utils::Mesh3d{ground},
                         lit(render::Color::srgb(0.31f, 0.56f, 0.38f)));
            w.spawn_with(framework::Transform::from_xyz(0, 0.01f, -15),
                         worldgen::osm::feature::Geometry{{{-150, 0}, {0, 0}, {150, 0}}},
                         worldgen::osm::feature::Road{8});
            auto box = std::make_shared<render::MeshData>(render::make_box({3, 3, 3}));
            building = w.spawn_with(framework::Transform{}, utils::Mesh3d{box}, lit(kBrick),
                                    editor::Editable{});
            step = Step::Framed, frames = 0;
            break;
          }
          case Step::Framed: {
            if (frames < 5) break;
            auto* o = orbit();
            if (!o) return finish();
            framed_distance = o->distance;

            framework::Query<const camera::FollowCamera, const render::Camera>(w, 0, 0).each(
                [&](Entity, const camera::FollowCamera&, const render::Camera& c) {
                  camera_active = c.active;
                });
            // Selected and switched to Move, as the right panel does it.
            w.insert(building, editor::Selection{});
            w.resource<editor::TransformedEntities>().entries.push_back(
                {editor::virtual_micros(w), building});
            w.resource<framework::NextState<editor::Operation>>().set(editor::Operation::Transform);
            step = Step::Gizmo, frames = 0;
            break;
          }
          case Step::Gizmo: {
            if (frames < 4) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            const float len = handle_length();
            handle_at = 0.5f * len;
            const auto at = on_screen(w, {handle_at, 0, 0}, width, height);
            // Across the handle on screen: how many pixels of the axis colour the shaft and the
            // arrowhead cover.
            const auto ahead = on_screen(w, {handle_at + 0.1f * len, 0, 0}, width, height);
            const float ax = ahead.x - at.x, ay = ahead.y - at.y;
            const float norm = std::max(std::hypot(ax, ay), 1e-3f);
            const float px = -ay / norm, py = ax / norm;
            auto red_across = [&](Screen c) {
              int n = 0;
              for (int k = -14; k <= 14; ++k) {
                const auto p = pixel(img, int(std::lround(c.x + px * float(k))),
                                     int(std::lround(c.y + py * float(k))));
                n += p[0] - p[1] > 80;
              }
              return n;
            };
            shaft_pixels = red_across(at);
            head_pixels = red_across(on_screen(w, {0.86f * len, 0, 0}, width, height));
            // The handle is a thin line: the reddest pixel next to where it should be.
            int best = -1000;
            for (int dy = -2; dy <= 2; ++dy)
              for (int dx = -2; dx <= 2; ++dx) {
                const auto p = pixel(img, int(at.x) + dx, int(at.y) + dy);
                if (p[0] - p[1] > best) best = p[0] - p[1], handle_colour = p;
              }
            orbit_before = *orbit();
            // Grabbed 4 pixels beside the axis line: the handle is wider than the line.
            cursor = Screen{at.x + 4 * px, at.y + 4 * py};
            press = true;
            step = Step::Drag, frames = 0;
            break;
          }
          case Step::Drag: {
            const float along = handle_at + kDragMetres * float(frames) / kDragSteps;
            cursor = on_screen(w, {along, 0, 0}, width, height);
            // The camera does not move, so the start of the axis stays where it was drawn.
            if (frames == kDragSteps) step = Step::Release, frames = 0;
            break;
          }
          case Step::Release:
            if (frames == 1) release = true;
            if (frames < 3) break;
            moved = w.get<framework::Transform>(building)->translation;
            orbit_after = *orbit();
            cursor.reset();
            w.resource<framework::NextState<editor::Operation>>().set(editor::Operation::Select);
            step = Step::Leave, frames = 0;
            break;
          case Step::Leave: {
            // Deselected, it is drawn in its own material again.
            if (frames == 2) w.remove<editor::Selection>(building);
            if (frames < 5) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            const Vec3 c = w.get<framework::Transform>(building)->translation;
            const auto top = on_screen(w, {c.x, 3.0f, c.z}, width, height);
            const auto front = on_screen(w, {c.x, 1.5f, c.z + 3.0f}, width, height);
            building_top = pixel(img, int(top.x), int(top.y));
            building_front = pixel(img, int(front.x), int(front.y));
            if (auto png = render::encode_png(img))
              std::ofstream(fs::path(VSR_ARTIFACT_DIR) / "view_window_test.png", std::ios::binary)
                  .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
            step = Step::Road, frames = 0;
            break;
          }
          case Step::Road: {
            // The view turns a little every frame; the road must stay road all along.
            orbit()->gimbal_x += 0.004f;
            if (frames < 2) break;
            const auto img = probe.shot(contexts);
            if (img.pixels.empty()) return finish();
            for (float x : {-40.0f, -25.0f, -12.0f, 12.0f, 25.0f, 40.0f})
              for (float z : {-16.5f, -15.0f, -13.5f}) {
                const auto at = on_screen(w, {x, 0.01f, z}, width, height);
                // Only where the scene shows, not under the right panel.
                const auto panel = vsr_test::window_rect("right_panel");
                const float right = panel.found ? panel.x : float(width);
                if (at.x < 0 || at.y < 0 || at.x >= right || at.y >= float(height)) continue;
                const auto p = pixel(img, int(at.x), int(at.y));
                ++road_samples;
                if (!near_road(p))
                  road_faults.push_back("frame " + std::to_string(frames) + " at (" +
                                        std::to_string(x) + ", " + std::to_string(z) + "): (" +
                                        std::to_string(p[0]) + "," + std::to_string(p[1]) + "," +
                                        std::to_string(p[2]) + ")");
              }
            if (frames < 10) break;
            finished = true;
            return finish();
          }
          case Step::Done:
            break;
        }
      }).after_label("ui::end_frame"));

  EXPECT_EQ(app.run(), 0);
  ASSERT_TRUE(finished);

  // Without vehicles the view is live and frames the world, not 0.5 m from the origin.
  EXPECT_TRUE(camera_active);
  EXPECT_GE(start_distance, 20.0f);
  EXPECT_GE(framed_distance, 20.0f);

  // The X handle is drawn over the building (it lies inside it): the axis colour shows.
  EXPECT_GT(handle_colour[0] - handle_colour[1], 80)
      << "handle pixel (" << handle_colour[0] << "," << handle_colour[1] << "," << handle_colour[2]
      << ")";

  // The handle is a stroke of several pixels with an arrowhead wider than it.
  EXPECT_GE(shaft_pixels, 3);
  EXPECT_GE(head_pixels, shaft_pixels + 4);

  // The drag moved the building 2 m along x; it stays on the ground.
  EXPECT_NEAR(moved.x, kDragMetres, 0.051f);
  EXPECT_NEAR(moved.y, 0.0f, 1e-6f);
  EXPECT_NEAR(moved.z, 0.0f, 1e-6f);
  // The orbit camera held still while the primary button dragged.
  EXPECT_EQ(orbit_after.gimbal_x, orbit_before.gimbal_x);
  EXPECT_EQ(orbit_after.gimbal_y, orbit_before.gimbal_y);
  EXPECT_EQ(orbit_after.distance, orbit_before.distance);

  // Leaving Move wrote the move with the building's final place.
  std::ifstream log(work / "VastrelSampleProject");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  EXPECT_NE(last.find("\"action_type\":\"Move\""), std::string::npos) << last;
  const auto record = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(record.is_object()) << last;
  const auto& written = record["transform"]["translation"];
  ASSERT_TRUE(written.is_array() && written.size() == 3) << last;
  EXPECT_FLOAT_EQ(written[0].get<float>(), moved.x) << last;
  EXPECT_FLOAT_EQ(written[1].get<float>(), moved.y) << last;
  EXPECT_FLOAT_EQ(written[2].get<float>(), moved.z) << last;

  // The building shows its material's colour, lit but not blown out to white: in linear light
  // its channels keep the material's ratios, on the sunlit top and on the side in shade.
  struct Face {
    const char* name;
    Rgba c;
    float tolerance;  // the shaded side is dark, so 8-bit steps weigh more
  };
  for (const auto& f : {Face{"top", building_top, 0.06f}, Face{"front", building_front, 0.12f}}) {
    SCOPED_TRACE(f.name);
    const auto& c = f.c;
    EXPECT_LT(std::min({c[0], c[1], c[2]}), 235) << "white: " << c[0] << "," << c[1] << "," << c[2];
    const float r = render::srgb_to_linear(float(c[0]) / 255.0f);
    ASSERT_GT(r, 0.0f);
    EXPECT_NEAR(render::srgb_to_linear(float(c[1]) / 255.0f) / r, kBrick.g / kBrick.r, f.tolerance)
        << c[0] << "," << c[1] << "," << c[2];
    EXPECT_NEAR(render::srgb_to_linear(float(c[2]) / 255.0f) / r, kBrick.b / kBrick.r, f.tolerance)
        << c[0] << "," << c[1] << "," << c[2];
  }

  // The road kept its dark colour in every frame, at every sampled point.
  EXPECT_GT(road_samples, 40);
  EXPECT_TRUE(road_faults.empty()) << road_faults.size() << " of " << road_samples
                                   << " road pixels were not road, first: " << road_faults.front();
}

}  // namespace

namespace {

// The README's screenshots: run with --gtest_also_run_disabled_tests, VSR_SCREENSHOT_SOURCE one of
// "default", "citygen" or "osm:FILE" and VSR_SCREENSHOT_OUT the PNG to write (half size).
TEST(ViewWindow, DISABLED_ReadmeScreenshot) {
  const char* source = std::getenv("VSR_SCREENSHOT_SOURCE");
  const char* out = std::getenv("VSR_SCREENSHOT_OUT");
  ASSERT_TRUE(source && out) << "set VSR_SCREENSHOT_SOURCE and VSR_SCREENSHOT_OUT";
  const std::string s = source;
  const std::string osm = s.rfind("osm:", 0) == 0 ? fs::absolute(s.substr(4)).string() : "";
  vsr_test::WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run.start(fs::path(VSR_ARTIFACT_DIR) / "readme_screenshot_run"));
  SimulatorArgs args;
  if (s == "citygen") args.source = {SimulatorMode::Kind::CityGen, ""};
  if (!osm.empty()) args.source = {SimulatorMode::Kind::Osm, osm};
  framework::App& app = run.build(args);
  int frames = 0;
  vsr_test::WindowProbe probe;
  app.add_systems(
      framework::kLast,
      framework::system("test::shot", [&](framework::Sys& sys) {
        auto* contexts = probe.begin(sys);
        if (!contexts || ++frames < 90) return;
        const auto img = probe.shot(*contexts);
        render::Image half{img.width / 2, img.height / 2, img.format, {}};
        half.pixels.resize(std::size_t(half.width) * half.height * 4);
        for (std::uint32_t y = 0; y < half.height; ++y)
          for (std::uint32_t x = 0; x < half.width; ++x)
            for (int c = 0; c < 4; ++c) {
              int sum = 0;
              for (int d = 0; d < 4; ++d)
                sum += pixel(img, int(2 * x) + d % 2, int(2 * y) + d / 2)[c];
              half.pixels[(std::size_t(y) * half.width + x) * 4 + c] = std::uint8_t(sum / 4);
            }
        if (auto png = render::encode_png(half))
          std::ofstream(out, std::ios::binary)
              .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        probe.finish(sys);
      }).after_label("ui::end_frame"));
  EXPECT_EQ(app.run(), 0);
}

}  // namespace
