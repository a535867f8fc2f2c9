// Camera sensors in a running simulator: spawned through the camera operations, they render the
// world's meshes on the simulator's own surfaceless renderer (headless) or with the window's
// renderer (windowed, under a private X server), and deliver frames.

#include <gtest/gtest.h>

#include <memory>

#include "../platform/render/tests/xvfb_server.hpp"
#include "app/lib.hpp"
#include "platform/render/mesh.hpp"
#include "platform/states/states.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"

namespace {

using namespace std::chrono_literals;

struct Rgba {
  int r, g, b;
};

Rgba at(const render::Image& image, unsigned x, unsigned y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

utils::MeshMaterial3d unlit(float r, float g, float b) {
  render::StandardMaterial m;
  m.base_color = render::Color::srgb(r, g, b);
  m.unlit = true;
  return {std::make_shared<const utils::MaterialAsset>(utils::MaterialAsset{m, {}})};
}

struct HeadlessSim {
  framework::App app;
  framework::Instant now{};
  std::shared_ptr<std::vector<framework::Entity>> wanted =
      std::make_shared<std::vector<framework::Entity>>();

  HeadlessSim() {
    vastrel_sim::SimulatorArgs args;
    args.headless = true;
    args.bind.port = 0;  // any free port: tests never take the API default
    vastrel_sim::build_simulator(app, args);
    app.world().resource<framework::WallClock>().now = [this] { return now; };
    // A consumer that wants a frame of every listed camera, every frame.
    app.add_systems(framework::kUpdate,
                    framework::system("test::want_frames", [w = wanted](framework::Sys& sys) {
                      for (auto e : *w)
                        if (auto* cam = sys.world().get_mut<render::Camera>(e)) cam->active = true;
                    }));
  }
  void frames(int n) {
    for (int i = 0; i < n; ++i) {
      now += 15'625'000ns;
      app.update();
    }
  }
  framework::World& world() { return app.world(); }
};

TEST(CameraHeadlessRun, SensorSeesTheWorldsMeshesTopRowFirst) {
  HeadlessSim sim;
  sim.frames(4);
  auto& w = sim.world();
  ASSERT_TRUE(w.get_resource<camera::SensorRenderer>())
      << "the headless simulator made no renderer for camera sensors";

  // A red box above the view axis and a hidden green one below it and to the right, 4 m east of
  // the camera (which is 1.2 m up).
  auto box = std::make_shared<render::MeshData>(render::make_box({0.3f, 0.3f, 0.3f}));
  w.spawn_with(framework::Transform::from_xyz(0, 2.0f, -4), utils::Mesh3d{box}, unlit(1, 0, 0));
  w.spawn_with(framework::Transform::from_xyz(1, 0.4f, -4), utils::Mesh3d{box}, unlit(0, 1, 0),
               framework::Visibility::Hidden);

  auto cam = camera::spawn_camera(
      w, {.position = records::EnuVec3{0, 0, 1.2f}, .size = records::CameraSize{128, 96}});
  ASSERT_TRUE(cam) << cam.error();
  sim.wanted->push_back(*cam);
  sim.frames(3);

  const auto& image = w.get<camera::FrameGrabberImage>(*cam)->image();
  ASSERT_EQ(image.width, 128u);
  ASSERT_EQ(image.height, 96u);
  // Above the centre (top rows first) the red box; below it the background, not the hidden box.
  const auto red = at(image, 64, 48 - 23);
  EXPECT_GT(red.r, 200);
  EXPECT_LT(red.g, 40);
  const auto below = at(image, 93, 48 + 23);
  EXPECT_LT(below.g, 150) << "a hidden mesh was drawn";
  EXPECT_LT(below.r, 150);
}

TEST(CameraHeadlessRun, SensorDrawsTheViewsSkyAndSmoothEdges) {
  HeadlessSim sim;
  sim.frames(4);
  auto& w = sim.world();
  ASSERT_TRUE(w.get_resource<camera::SensorRenderer>());
  // A red box straight ahead, 4 m east of a camera 1.2 m up, against the sky.
  auto box = std::make_shared<render::MeshData>(render::make_box({0.3f, 0.3f, 0.3f}));
  w.spawn_with(framework::Transform::from_xyz(0, 1.2f, -4), utils::Mesh3d{box}, unlit(1, 0, 0));
  auto cam = camera::spawn_camera(
      w, {.position = records::EnuVec3{0, 0, 1.2f}, .size = records::CameraSize{128, 96}});
  ASSERT_TRUE(cam) << cam.error();
  sim.wanted->push_back(*cam);
  sim.frames(3);
  const auto& image = w.get<camera::FrameGrabberImage>(*cam)->image();
  ASSERT_EQ(image.width, 128u);
  // Above the horizon the window's daylight sky: blue, not the white of a bare background.
  for (unsigned x : {5u, 64u, 120u}) {
    const auto sky = at(image, x, 4);
    EXPECT_GT(sky.b, sky.r + 20) << "sky at column " << x;
    EXPECT_LT(sky.r, 230) << "sky at column " << x;
  }
  // The box's left and right edges fall inside pixels: multisampling blends them.
  int blended = 0;
  for (unsigned x = 40; x < 88; ++x) {
    const auto p = at(image, x, 40);  // through the box, above the horizon
    const bool red = p.r > 240 && p.g < 15 && p.b < 15;
    const bool sky = p.b > p.r;
    blended += !red && !sky;
  }
  EXPECT_GE(blended, 2) << "edges without intermediate pixels";
}

}  // namespace

namespace {

// The windowed runner: the world is made from inside the frames, as a script would.
TEST(CameraWindowedRun, SensorRendersWithTheWindowsRenderer) {
  render::test::XvfbServer x(320, 240);
  ASSERT_TRUE(x.running()) << "Xvfb did not start: " << x.error();
  setenv("DISPLAY", x.display().c_str(), 1);
  framework::App app;
  vastrel_sim::SimulatorArgs args;
  args.bind.port = 0;  // any free port: tests never take the API default
  vastrel_sim::build_simulator(app, args);
  struct Run {
    int frames = 0;
    std::optional<framework::Entity> cam;
    std::string error;
    Rgba centre{0, 0, 0};
  };
  auto run = std::make_shared<Run>();
  app.add_systems(
      framework::kUpdate, framework::system("test::drive", [run](framework::Sys& sys) {
        auto& w = sys.world();
        ++run->frames;
        if (run->frames > 200) {
          run->error = "no frame within 200 frames";
          w.send_event(framework::AppExit{1});
          return;
        }
        if (!run->cam) {
          if (!w.get_resource<camera::SensorRenderer>()) return;
          auto box = std::make_shared<render::MeshData>(render::make_box({0.3f, 0.3f, 0.3f}));
          w.spawn_with(framework::Transform::from_xyz(0, 1.2f, -4), utils::Mesh3d{box},
                       unlit(1, 0, 0));
          auto cam = camera::spawn_camera(
              w, {.position = records::EnuVec3{0, 0, 1.2f}, .size = records::CameraSize{64, 48}});
          if (!cam) {
            run->error = cam.error();
            w.send_event(framework::AppExit{1});
            return;
          }
          run->cam = *cam;
        }
        w.get_mut<render::Camera>(*run->cam)->active = true;
        const auto& image = w.get<camera::FrameGrabberImage>(*run->cam)->image();
        const auto c = at(image, 32, 24);
        if (c.r > 200) {
          run->centre = c;
          w.send_event(framework::AppExit{0});
        }
      }));
  const int status = app.run();
  EXPECT_EQ(run->error, "");
  EXPECT_EQ(status, 0);
  EXPECT_GT(run->centre.r, 200);
  EXPECT_LT(run->centre.g, 40);
}

}  // namespace
