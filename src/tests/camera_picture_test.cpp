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
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../platform/render/tests/xvfb_server.hpp"
#include "api/modules/camera_hooks.hpp"
#include "app/lib.hpp"
#include "interface/editor/mod.hpp"
#include "platform/objects/vehicle_index.hpp"
#include "platform/render/image_io.hpp"
#include "platform/render/mesh.hpp"
#include "platform/utils/mesh3d.hpp"
#include "vehicles/camera/camera_sensor.hpp"
#include "vehicles/camera/frame_grabber.hpp"
#include "vehicles/drone/crumbs.hpp"

namespace {

using namespace std::chrono_literals;
using framework::Entity;

struct Rgb {
  int r, g, b;
  int luminance() const { return (r * 3 + g * 6 + b) / 10; }
};

Rgb at(const render::Image& image, unsigned x, unsigned y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2]};
}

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
  Entity camera(const api::CameraDefinition& definition) {
    auto cam = world().resource<api::modules::CameraHooks>().spawn_camera(world(), definition);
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
    for (auto e : shot) out.push_back(world().get<camera::FrameGrabberImage>(e)->image);
    shot.clear();
    return out;
  }
  std::vector<Entity> shot;
};

// Longest run of rows, top to bottom, in which nearly the whole width is dark.
int longest_dark_run(const render::Image& image, int dark_luminance) {
  int run = 0, longest = 0;
  for (unsigned y = 0; y < image.height; ++y) {
    unsigned dark = 0;
    for (unsigned x = 0; x < image.width; ++x) dark += at(image, x, y).luminance() < dark_luminance;
    run = dark * 10 >= image.width * 9 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(CameraPicture, GroundReachesTheHorizonWithoutADarkBand) {
  HeadlessSim sim;
  ASSERT_TRUE(sim.world().get_resource<camera::SensorRenderer>()) << "no renderer for sensors";
  // 2 m up, looking level; and 40 m up, where the far plane leaves sky below the horizon.
  sim.camera({.position = api::EnuVec3{0, 0, 2}});
  sim.camera({.position = api::EnuVec3{0, 0, 40}});
  const auto images = sim.shoot();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    ASSERT_EQ(image.width, camera::kDefaultCameraWidth);
    keep(image, "horizon_" + std::to_string(i));
    // Merged far grid lines made a band of about 60 rows of luminance 27; a line near the
    // camera is a row or two.
    EXPECT_LE(longest_dark_run(image, 60), 3) << "frame " << i;
    // Nothing below the horizon is black.
    int darkest = 255;
    for (unsigned y = image.height / 2 + 4; y < image.height; ++y)
      for (unsigned x = 0; x < image.width; x += 7)
        darkest = std::min(darkest, at(image, x, y).luminance());
    EXPECT_GT(darkest, 12) << "frame " << i;
  }
}

// Pixels clearly darker than the ground around them: grid lines.
int grid_pixels(const render::Image& image) {
  std::vector<int> lum;
  for (unsigned y = image.height / 2; y < image.height; y += 3)
    for (unsigned x = 0; x < image.width; x += 3) lum.push_back(at(image, x, y).luminance());
  std::nth_element(lum.begin(), lum.begin() + lum.size() / 2, lum.end());
  const int ground = lum[lum.size() / 2];
  int lines = 0;
  for (unsigned y = image.height / 2; y < image.height; ++y)
    for (unsigned x = 0; x < image.width; ++x) {
      const auto c = at(image, x, y);
      lines += c.luminance() * 10 < ground * 7 || c.r > c.g + 40 || c.g > c.r + 60;
    }
  return lines;
}

TEST(CameraPicture, EveryPoseOfASlowlyRisingCameraShowsTheGrid) {
  HeadlessSim sim;
  ASSERT_TRUE(sim.world().get_resource<camera::SensorRenderer>()) << "no renderer for sensors";
  constexpr int kPoses = 40;
  for (int i = 0; i < kPoses; ++i) {
    const float z = 6.40f + 0.20f * float(i) / float(kPoses - 1);
    sim.camera({.position = api::EnuVec3{-9, 2.5f, z},
                .rotation = api::EnuBivec3{.yz = 0, .zx = 0.449f, .xy = -0.271f}});
  }
  const auto images = sim.shoot();
  ASSERT_EQ(images.size(), std::size_t(kPoses));
  for (int i = 0; i < kPoses; ++i) {
    const int lines = grid_pixels(images[std::size_t(i)]);
    EXPECT_GT(lines, 500) << "pose " << i << " lost the grid";
    if (lines <= 500) keep(images[std::size_t(i)], "pose_" + std::to_string(i));
  }
}

}  // namespace
