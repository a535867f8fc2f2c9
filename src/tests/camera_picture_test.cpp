// What camera sensors show in a running simulator (headless, the world's sun, sky, ground and
// grid as the program makes them): ground up to the horizon without a dark band, the grid in
// every frame of a slowly moving camera, the grid behind objects on the ground, and lit ground
// that keeps its colour while the camera flies. In a window under a private X server: sensor
// frames without the editor's marks of a selected vehicle, and the view's grid behind a placed
// object.

#ifndef VSR_XVFB
#define VSR_XVFB "/usr/bin/Xvfb"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../platform/render/tests/xvfb_server.hpp"
#include "app/lib.hpp"
#include "camera_pixels.hpp"
#include "interface/editor/editor.hpp"
#include "interface/ui/common/context.hpp"
#include "interface/view/window_view.hpp"
#include "platform/gizmos/gizmos.hpp"
#include "platform/objects/editable.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/mesh.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/follow_camera.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/drone/crumbs.hpp"

namespace {

using namespace std::chrono_literals;
using framework::Entity;

using camera_pixels::at;
using camera_pixels::Rgb;

// Keeps a frame in the system's temporary folder, to look at when a check fails.
void keep(const render::Image& image, const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / "vsr_camera_picture_test";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  if (auto png = render::encode_png(image)) {
    std::ofstream out(dir / (name + ".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }
}

utils::MeshMaterial3d unlit(float r, float g, float b) {
  render::StandardMaterial m;
  m.base_color = render::Color::srgb(r, g, b);
  m.unlit = true;
  return {std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}})};
}

// The headless simulator as the program builds it, with a clock of the test's own. Cameras in
// `wanted` are switched on once, for one frame each.
struct HeadlessSim {
  framework::App app;
  framework::Instant now{};
  std::shared_ptr<std::vector<Entity>> wanted = std::make_shared<std::vector<Entity>>();

  HeadlessSim() {
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    args.bind.port = 0;  // any free port: tests never take the API default
    vastrel_sim::build_simulator(app, args);
    app.world().resource<framework::WallClock>().now = [this] { return now; };
    app.add_systems(framework::kUpdate,
                    framework::system("test::want_frames", [w = wanted](framework::Sys& sys) {
                      for (auto e : *w)
                        if (auto* cam = sys.world().get_mut<render::Camera>(e)) cam->active = true;
                      w->clear();
                    }));
    frames(4);
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      now += 15'625'000ns;
      app.update();
    }
  }
  framework::World& world() { return app.world(); }
  Entity camera(const records::CameraDefinition& definition) {
    auto cam = camera::spawn_camera(world(), definition);
    EXPECT_TRUE(cam) << cam.error();
    if (!cam) return {};
    wanted->push_back(*cam);
    shot.push_back(*cam);
    return *cam;
  }
  // One frame of every camera spawned since the last shot.
  std::vector<render::Image> shoot() {
    frames(3);
    std::vector<render::Image> out;
    for (auto e : shot) out.push_back(world().get<camera::FrameGrabberImage>(e)->image());
    shot.clear();
    return out;
  }
  std::vector<Entity> shot;
};

TEST(CameraPicture, GroundReachesTheHorizonWithoutADarkBand) {
  HeadlessSim sim;
  ASSERT_TRUE(sim.world().get_resource<camera::SensorRenderer>()) << "no renderer for sensors";
  // 2 m up, looking level; and 40 m up, where the far plane leaves sky below the horizon.
  sim.camera({.position = records::EnuVec3{0, 0, 2}});
  sim.camera({.position = records::EnuVec3{0, 0, 40}});
  const auto images = sim.shoot();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    ASSERT_EQ(image.width, camera::kDefaultCameraWidth);
    keep(image, "horizon_" + std::to_string(i));
    // Merged far grid lines made a band of about 60 rows of luminance 27; a line near the
    // camera is a row or two.
    EXPECT_LE(camera_pixels::longest_dark_run(image, 60), 3) << "frame " << i;
    // Nothing below the horizon is black.
    EXPECT_GT(camera_pixels::darkest_below_horizon(image), 12) << "frame " << i;
  }
}

TEST(CameraPicture, EveryPoseOfASlowlyRisingCameraShowsTheGrid) {
  HeadlessSim sim;
  ASSERT_TRUE(sim.world().get_resource<camera::SensorRenderer>()) << "no renderer for sensors";
  constexpr int kPoses = 40;
  for (int i = 0; i < kPoses; ++i) {
    const float z = 6.40f + 0.20f * float(i) / float(kPoses - 1);
    sim.camera({.position = records::EnuVec3{-9, 2.5f, z},
                .rotation = records::EnuBivec3{.yz = 0, .zx = 0.449f, .xy = -0.271f}});
  }
  const auto images = sim.shoot();
  ASSERT_EQ(images.size(), std::size_t(kPoses));
  for (int i = 0; i < kPoses; ++i) {
    const int lines = camera_pixels::grid_pixels(images[std::size_t(i)]);
    EXPECT_GT(lines, 500) << "pose " << i << " lost the grid";
    if (lines <= 500) keep(images[std::size_t(i)], "pose_" + std::to_string(i));
  }
}

}  // namespace

namespace {

// Median colour of a band of rows of a window shot.
Rgb median_colour(const render::Image& image, unsigned y0, unsigned y1) {
  std::vector<int> r, g, b;
  for (unsigned y = y0; y < y1; ++y)
    for (unsigned x = 0; x < image.width; x += 2) {
      const auto c = at(image, x, y);
      r.push_back(c.r), g.push_back(c.g), b.push_back(c.b);
    }
  auto mid = [](std::vector<int>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {mid(r), mid(g), mid(b)};
}

// Where a world point appears in the window (pixels, y down), seen by the follow camera.
std::array<int, 2> on_screen(framework::World& w, framework::Vec3 p, int width, int height) {
  std::array<int, 2> out{-1, -1};
  framework::Query<const camera::FollowCamera, const render::Camera, const framework::Transform>(
      w, 0, w.change_tick())
      .each([&](Entity, const camera::FollowCamera&, const render::Camera& cam,
                const framework::Transform& t) {
        render::Camera c = cam;
        c.transform = camera::camera_matrix(t);
        const auto vp = c.projection_matrix(float(width) / float(height)) * c.view();
        const auto clip = vp * render::Vec4{p.x, p.y, p.z, 1};
        out = {int((clip.x / clip.w * 0.5f + 0.5f) * float(width)),
               int((0.5f - clip.y / clip.w * 0.5f) * float(height))};
      });
  return out;
}

// The window's follow view of a vehicle and a red box in front of it, both selected in the editor,
// and a sensor camera looking at them; then the vehicle flies off and the view follows.
TEST(CameraPictureWindow, SensorsShowNoEditorMarksAndTheViewKeepsItsGround) {
  render::test::XvfbServer x(640, 480);
  ASSERT_TRUE(x.running()) << "Xvfb did not start: " << x.error();
  setenv("DISPLAY", x.display().c_str(), 1);
  framework::App app;
  vastrel_sim::SimulatorArgs args;
  args.bind.port = 0;  // any free port: tests never take the API default
  vastrel_sim::build_simulator(app, args);

  struct Run {
    int frame = 0, step_frame = 0, step = 0;
    Entity vehicle{}, object{}, sensor{};
    bool want = false;
    render::Image selected, unselected, at_rest, flying;
    std::vector<Rgb> box_face;
    std::size_t marks = 0;  // the editor's lines while the selected frame was drawn
    std::string error;
  };
  auto run = std::make_shared<Run>();
  app.add_systems(framework::kUpdate, framework::system("test::want", [run](framework::Sys& sys) {
                    if (!run->want) return;
                    if (auto* cam = sys.world().get_mut<render::Camera>(run->sensor))
                      cam->active = true;
                    run->want = false;
                  }));
  app.add_systems(
      framework::kLast,
      framework::system("test::drive", [run](framework::Sys& sys) {
        auto& w = sys.world();
        auto* view = w.get_resource<vastrel_sim::ui::UiContexts>();
        ++run->frame;
        auto end = [&](const std::string& error) {
          run->error = error;
          w.send_event(framework::AppExit{error.empty() ? 0 : 1});
        };
        if (run->frame > 600) return end("the steps did not finish within 600 frames");
        if (!view || !view->window || !view->window->renderer) return;
        auto shot = [&] {
          auto image = view->window->renderer->read_window(
              0, 0, view->window->window->framebuffer_width(),
              view->window->window->framebuffer_height());
          return image ? std::move(*image) : render::Image{};
        };
        auto sensor_frame = [&] { return w.get<camera::FrameGrabberImage>(run->sensor)->image(); };
        const int since = run->frame - run->step_frame;
        auto next = [&] {
          ++run->step;
          run->step_frame = run->frame;
        };
        switch (run->step) {
          case 0: {  // the vehicle (a stand-in), the box and the sensor
            auto box = std::make_shared<render::MeshData>(render::make_box({0.04f, 0.02f, 0.04f}));
            run->vehicle = w.spawn_with(framework::Transform::from_xyz(0, 1, 0),
                                        camera::VehicleIndex{1}, editor::crumbs::AgentColor{},
                                        editor::Editable{}, editor::Selection{});
            const auto body = w.spawn_with(framework::Transform{}, utils::Mesh3d{box},
                                           unlit(0.2f, 0.3f, 0.9f));
            w.set_parent(body, run->vehicle);
            auto big = std::make_shared<render::MeshData>(render::make_box({1, 1, 1}));
            run->object = w.spawn_with(framework::Transform::from_xyz(0, 1, -8),
                                       utils::Mesh3d{big}, unlit(1, 0, 0), editor::Editable{});
            auto cam = camera::spawn_camera(
                w, {.position = records::EnuVec3{-1, 0, 1}, .size = records::CameraSize{160, 120}});
            if (!cam) return end(cam.error());
            run->sensor = *cam;
            next();
            break;
          }
          case 1:  // the view settles behind the vehicle; a frame with it and the box selected
            // Once the vehicle became active (which selects it alone), the box joins it.
            if (since == 20) w.insert(run->object, editor::Selection{});
            if (since == 30) run->want = true;
            if (since == 34) {
              run->selected = sensor_frame();
              run->at_rest = shot();
              if (const auto* g = w.get_resource<gizmos::Gizmos>()) run->marks = g->lines.size();
              for (float y : {0.05f, 0.2f, 0.4f, 0.6f}) {
                const auto p = on_screen(w, {0, y, -7}, int(run->at_rest.width),
                                         int(run->at_rest.height));
                if (p[0] < 0 || p[1] < 0 || p[0] >= int(run->at_rest.width) ||
                    p[1] >= int(run->at_rest.height))
                  return end("the box is out of view");
                run->box_face.push_back(at(run->at_rest, unsigned(p[0]), unsigned(p[1])));
              }
              w.remove<editor::Selection>(run->vehicle);
              w.remove<editor::Selection>(run->object);
              next();
            }
            break;
          case 2:  // the same frame with nothing selected
            if (since == 4) run->want = true;
            if (since == 8) {
              run->unselected = sensor_frame();
              next();
            }
            break;
          case 3:  // the vehicle flies up and away; the view follows
            if (auto* t = w.get_mut<framework::Transform>(run->vehicle))
              t->translation = t->translation + framework::Vec3{0.6f, 0.25f, -0.9f};
            if (since == 40) {
              run->flying = shot();
              end("");
            }
            break;
        }
      }));
  const int status = app.run();
  ASSERT_EQ(run->error, "");
  ASSERT_EQ(status, 0);

  // The editor's ring and axes of the selected vehicle and the selected box's paint and outline
  // stay out of the sensor's frame.
  EXPECT_GE(run->marks, 3u + 8u) << "the editor drew no axes and ring for the selected vehicle";
  ASSERT_EQ(run->selected.pixels.size(), run->unselected.pixels.size());
  int changed = 0;
  for (unsigned y = 0; y < run->selected.height; ++y)
    for (unsigned x = 0; x < run->selected.width; ++x) {
      const auto a = at(run->selected, x, y), b = at(run->unselected, x, y);
      changed += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 30;
    }
  keep(run->selected, "sensor_selected");
  EXPECT_EQ(changed, 0) << "the selection changed the sensor's picture";
  const auto box = at(run->selected, 92, 72);  // beside the vehicle, on the box
  EXPECT_TRUE(box.r > 200 && box.g < 60) << "the sensor does not see the box in its own red";

  // The grid and its axes do not show through the box standing on the ground (painted in the
  // editor's highlight, one colour down to the ground).
  ASSERT_FALSE(run->box_face.empty());
  const auto top = run->box_face.back();
  EXPECT_GT(top.g, top.r + 40) << "the selected box is not highlighted in the view";
  for (std::size_t i = 0; i < run->box_face.size(); ++i) {
    const auto c = run->box_face[i];
    EXPECT_LE(std::abs(c.r - top.r) + std::abs(c.g - top.g) + std::abs(c.b - top.b), 40)
        << "box face point " << i << " is (" << c.r << "," << c.g << "," << c.b << ")";
  }
  keep(run->at_rest, "view_at_rest");
  keep(run->flying, "view_flying");
  // The lit ground near the bottom of the view keeps its colour once the view follows.
  const unsigned h = run->at_rest.height;
  const auto rest = median_colour(run->at_rest, h * 85 / 100, h * 95 / 100);
  const auto flying = median_colour(run->flying, h * 85 / 100, h * 95 / 100);
  EXPECT_NEAR(flying.r, rest.r, 12);
  EXPECT_NEAR(flying.g, rest.g, 12);
  EXPECT_NEAR(flying.b, rest.b, 12);
  EXPECT_GT(rest.g, rest.b) << "the ground at rest is not lit grey-green";
}

}  // namespace
